import pathlib

import pytest


@pytest.fixture
def write(tmp_path):
    """Writes a file under tmp_path (creating folders) and returns its path as a str."""

    def _write(name: str, content: str | bytes) -> str:
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_bytes(content.encode())
        return str(path)

    return _write


@pytest.fixture
def notes_table(write, tmp_path) -> pathlib.Path:
    """A small table folder: a schema and two records, one clean and one with findings."""
    write(
        "notes/_vesk.md",
        "---\ntype: schema\ntable: notes\nfrontmatter:\n  status:\n    type: string\n    required: true\n"
        "    enum: [open, done]\n  tags:\n    type: string[]\nsections:\n  Summary:\n    required: true\n"
        "rules:\n  normalize_numbered_headings: true\n---\n",
    )
    write("notes/good.md", "---\nstatus: open\ntags: [a]\n---\n# Good\n\n## 1. Summary\nFine.\n")
    write("notes/bad.md", "---\nstatus: later\nextra: 1\n---\n\n## Notes\nx\n")
    return tmp_path / "notes"
