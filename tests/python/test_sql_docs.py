"""Every SQL example in docs/sql.md runs against the small library database the page describes."""

import pathlib
import re

import pytest

from vesk import _native

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "sql.md"
EXAMPLES = re.findall(r"```sql\n(.*?)```", DOC.read_text(encoding="utf-8"), re.S)


def test_the_page_has_examples():
    assert len(EXAMPLES) >= 10


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    root = tmp_path_factory.mktemp("docs") / "library"
    files = {
        "_vesk.md": "---\ntype: database\nname: library\nforeign_keys:\n  - from: books.author\n"
        "    to: authors.path\n---\n",
        "authors/_vesk.md": "---\ntype: schema\ntable: authors\nfrontmatter:\n  name: {type: string}\n"
        "  born: {type: int}\nh1:\n  required: false\n---\n",
        "books/_vesk.md": "---\ntype: schema\ntable: books\nfrontmatter:\n  title: {type: string}\n"
        "  author: {type: string}\n  status: {type: string, enum: [read, todo]}\n  rating: {type: int}\n"
        "  genres: {type: \"string[]\"}\nh1:\n  required: false\n---\n",
        "authors/herbert.md": "---\nname: Frank Herbert\nborn: 1920\n---\n",
        "authors/austen.md": "---\nname: Jane Austen\nborn: 1775\n---\n",
        "authors/lem.md": "---\nname: Stanislaw Lem\nborn: 1921\n---\n",
        "books/dune.md": "---\ntitle: Dune\nauthor: herbert.md\nstatus: read\nrating: 5\n"
        "genres: [sf, classic]\n---\n",
        "books/emma.md": "---\ntitle: Emma\nauthor: austen.md\nstatus: read\nrating: 4\ngenres: [classic]\n---\n",
        "books/solaris.md": "---\ntitle: Solaris\nauthor: lem.md\nstatus: todo\ngenres: [sf]\n---\n",
        "books/persuasion.md": "---\ntitle: Persuasion\nauthor: austen.md\nstatus: todo\nrating: 3\n"
        "genres: []\n---\n",
    }
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return _native.NativeDatabase(str(root))


@pytest.mark.parametrize("sql", EXAMPLES)
def test_example_runs(library, sql):
    rows, columns = library.query(sql.strip())
    assert rows, sql
    assert all(set(r) == set(columns) for r in rows)
