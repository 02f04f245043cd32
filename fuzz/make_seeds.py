"""Builds the fuzz targets' seed corpora from the examples, the test sources and fuzz/seeds.

Usage: python3 fuzz/make_seeds.py OUT_DIR   (one folder per target under OUT_DIR, rebuilt each time)
"""

import hashlib
import re
import shutil
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
KB = ROOT / "examples" / "kb"
STATEMENT = re.compile(r"^\s*(SELECT|WITH|INSERT|UPDATE|DELETE|ALTER|CREATE|DROP)\b", re.IGNORECASE)
# A C++ or Python string literal on one line, double- or single-quoted, escapes kept.
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"|\'((?:[^\'\\\n]|\\.)*)\'')


def frontmatter(text):
    if not text.startswith("---\n"):
        return None
    end = text.find("\n---", 4)
    return text[4 : end + 1] if end >= 0 else None


def statements():
    """SQL statements written as literals in the tests."""
    found = set()
    for path in sorted((ROOT / "tests").rglob("*")):
        if path.suffix not in (".cpp", ".py"):
            continue
        for match in LITERAL.finditer(path.read_text(encoding="utf-8", errors="replace")):
            text = match.group(1) if match.group(1) is not None else match.group(2)
            if STATEMENT.match(text):
                found.add(text.replace('\\"', '"').replace("\\'", "'"))
    return sorted(found)


def main():
    out = Path(sys.argv[1])
    records = sorted(p for p in KB.rglob("*.md"))
    texts = [p.read_text(encoding="utf-8") for p in records]
    seeds = {
        "record_parser": texts,
        "schema": [p.read_text(encoding="utf-8") for p in KB.glob("*/_vesk.md")],
        "database_config": [(KB / "_vesk.md").read_text(encoding="utf-8")],
        "yaml": [fm for fm in map(frontmatter, texts) if fm],
        "checksums": [p.read_text(encoding="utf-8") for p in KB.rglob("_checksums.json")],
        "sql_parser": statements(),
    }
    seeds["sql_tokenizer"] = seeds["select"] = seeds["sql_parser"]
    shutil.rmtree(out, ignore_errors=True)
    for target in ("checksums", "database_config", "journal", "record_parser", "record_writer", "schema",
                   "select", "sql_parser", "sql_tokenizer", "yaml"):
        folder = out / target
        folder.mkdir(parents=True)
        committed = ROOT / "fuzz" / "seeds" / target
        items = [p.read_bytes() for p in sorted(committed.glob("*"))] if committed.is_dir() else []
        items += [t.encode("utf-8") for t in seeds.get(target, [])]
        for item in items:
            (folder / hashlib.sha1(item).hexdigest()).write_bytes(item)
        print(f"{target}: {len(items)} seeds")


if __name__ == "__main__":
    main()
