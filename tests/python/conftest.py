import os
import pathlib
import tempfile

import pytest

# What the engine reads is cached between processes in the user's cache folder by default: the tests keep
# theirs in a folder of their own (children inherit it), so that they neither read nor fill the user's.
os.environ["VESK_CACHE_DIR"] = tempfile.mkdtemp(prefix="vesk-test-cache-")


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


@pytest.fixture
def blog(write, tmp_path) -> pathlib.Path:
    """A small database: authors, posts (scalar author, list of tags) and comments, with foreign keys."""
    write(
        "blog/_vesk.md",
        "---\ntype: database\nname: blog\nforeign_keys:\n  - from: posts.author\n    to: authors.path\n"
        "  - from: comments.post\n    to: posts.path\n  - from: posts.tags\n    to: tags.path\n---\n",
    )

    def schema(table, fields):
        return f"---\ntype: schema\ntable: {table}\nfrontmatter:\n{fields}h1:\n  required: false\n---\n"

    write("blog/authors/_vesk.md", schema("authors", "  name: {type: string}\n"))
    write("blog/posts/_vesk.md", schema("posts", "  author: {type: string}\n  tags: {type: \"string[]\"}\n"))
    write("blog/comments/_vesk.md", schema("comments", "  post: {type: string}\n"))
    write("blog/tags/_vesk.md", schema("tags", "  label: {type: string}\n"))
    write("blog/authors/ann.md", "---\nname: Ann\n---\n")
    write("blog/authors/bob.md", "---\nname: Bob\n---\n")
    write("blog/posts/p1.md", "---\nauthor: ann.md\ntags:\n  - x.md\n  - y.md\n---\n")
    write("blog/posts/p2.md", "---\nauthor: ann.md\n---\n")
    write("blog/posts/p3.md", "---\nauthor: bob.md\ntags:\n  - y.md\n---\n")
    write("blog/comments/c1.md", "---\npost: p2.md\n---\n")
    write("blog/tags/x.md", "---\nlabel: X\n---\n")
    write("blog/tags/y.md", "---\nlabel: Y\n---\n")
    return tmp_path / "blog"
