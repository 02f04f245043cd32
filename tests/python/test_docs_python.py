"""The Python examples of README.md and docs/python.md run as written in a copy of examples/kb, leave the
repository's files as they were, and pass mypy --strict."""

import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
KB = ROOT / "examples" / "kb"
PAGES = [ROOT / "README.md", ROOT / "docs" / "python.md"]
EXAMPLES = [
    (page, code)
    for page in PAGES
    for code in re.findall(r"^```python\n(.*?)^```$", page.read_text(encoding="utf-8"), flags=re.S | re.M)
]


def _files(folder: pathlib.Path) -> dict[str, bytes]:
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def test_every_page_has_examples():
    assert {page for page, _ in EXAMPLES} == set(PAGES) and len(EXAMPLES) >= 3


@pytest.mark.parametrize("page, code", EXAMPLES, ids=[f"{p.name}-{i}" for i, (p, _) in enumerate(EXAMPLES)])
def test_example_runs_in_a_copy(page, code, tmp_path, monkeypatch):
    if "to_pandas" in code:
        pytest.importorskip("pandas")
    # The README works on examples/kb from the clone's root, docs/python.md on a copy named kb.
    shutil.copytree(KB, tmp_path / "examples" / "kb")
    shutil.copytree(KB, tmp_path / "kb")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    before = _files(KB)
    exec(compile(code, str(page), "exec"), {})
    assert _files(KB) == before


def test_examples_pass_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    names = []
    for i, (page, code) in enumerate(EXAMPLES):
        names.append(f"{page.stem.lower()}_{i}.py")
        (tmp_path / names[-1]).write_text(code)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / ".c"), *names],
        cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
