"""The schema-evolution editors, update_schema and stamp_file on real files."""

import datetime
import os

import pytest

from vesk import _native


def read(path):
    with open(path, "rb") as f:
        return f.read().decode()


@pytest.mark.parametrize(
    "call, before, after, changed",
    [
        (
            lambda p: _native.rename_frontmatter_key_in_file(p, "status", "state"),
            "---\ntitle: A\r\nstatus:   open\r\n  status: nested\n---\n# A",
            "---\ntitle: A\r\nstate:   open\r\n  status: nested\n---\n# A",
            True,
        ),
        (lambda p: _native.rename_frontmatter_key_in_file(p, "status", "state"), "---\nstatus_code: 1\n---\n", None, False),
        (
            lambda p: _native.drop_frontmatter_key_in_file(path=p, key="tags"),
            "---\ntags:\n  - a\n  - b\ntitle: T\n---",
            "---\ntitle: T\n---",
            True,
        ),
        (
            lambda p: _native.rename_section_in_file(p, "Notes", "Remarks", True),
            "## 1. Notes\nn\n```\n## Notes\n```\n",
            "## Remarks\nn\n```\n## Notes\n```\n",
            True,
        ),
        (
            lambda p: _native.drop_section_in_file(p, "Notes", False),
            "# T\n\n## Summary\ns\n\n## Notes\nn\n",
            "# T\n\n## Summary\ns",
            True,
        ),
        (lambda p: _native.drop_section_in_file(p, "Notes", normalize=False), "## 1. Notes\nn\n", None, False),
        (
            lambda p: _native.merge_sections_in_file(p, ["A", "B", "C"], "D", False),
            "## A\na\n## B\nb\n## C\nc\n",
            "## D\n\na\n\nb\n\nc",
            True,
        ),
        (lambda p: _native.merge_sections_in_file(p, ("A", "B"), into="C", normalize=False), "## A\na\n", "## C\n\na\n", True),
        (lambda p: _native.merge_sections_in_file(p, ("A", "B"), into="A", normalize=False), "## A\na\n", None, False),
    ],
)
def test_editors_change_only_what_they_must(write, call, before, after, changed):
    path = write("r.md", before)
    inode = os.stat(path).st_ino
    result = call(path)
    assert result is changed
    assert read(path) == (after if changed else before)
    if not changed:
        assert os.stat(path).st_ino == inode


def test_editor_arguments_are_checked(write, tmp_path):
    path = write("r.md", "## A\na\n## B\nb\n")
    with pytest.raises(TypeError, match="sources"):
        _native.merge_sections_in_file(path, "AB", "C", False)
    with pytest.raises(TypeError, match="normalize"):
        _native.drop_section_in_file(path, "A", 1)
    assert read(path) == "## A\na\n## B\nb\n"
    with pytest.raises(RuntimeError, match=r"^IO error: "):
        _native.drop_frontmatter_key_in_file(str(tmp_path / "missing.md"), "k")


SCHEMA = (
    "---\ntype: schema\ntable: t\nfrontmatter:\n  a:\n    type: string\n  b:\n    type: int\n"
    "sections:\n  A:\n    type: text\n  B:\n    required: true\n---\n\nAbout t.\n"
)


def test_update_schema_applies_complete_pairs_only(write, tmp_path):
    path = write("t/_vesk.md", SCHEMA)
    _native.update_schema(path, rename_fm_old="a", drop_sec="A", merge_into="X", rename_sec_new="Y")
    assert read(path) == (
        "---\ntype: schema\ntable: t\nfrontmatter:\n  a:\n    type: string\n  b:\n    type: int\n"
        "sections:\n  B:\n    required: true\n---\n\nAbout t.\n"
    )
    _native.update_schema(path, "a", "title", merge_sources=["B", "Z"], merge_into="Body")
    schema = _native.load_schema(str(tmp_path / "t"))
    assert schema["frontmatter"] == {
        "b": {"type": "int", "required": False},
        "title": {"type": "string", "required": False},
    }
    assert schema["sections"] == {"Body": {"type": "markdown", "required": True}}
    with pytest.raises(TypeError, match="merge_sources"):
        _native.update_schema(path, merge_sources="B", merge_into="C")


def test_update_schema_never_rewrites_unreadable_frontmatter(write):
    text = "---\ntype: schema\ntable: [t\n---\n"
    path = write("_vesk.md", text)
    with pytest.raises(RuntimeError, match=r"^schema frontmatter is not a YAML mapping$"):
        _native.update_schema(path, drop_fm="a")
    assert read(path) == text


def stamped(path):
    line = next(l for l in read(path).splitlines() if l.startswith("modified: "))
    return datetime.datetime.fromisoformat(line[len('modified: "') : -1])


@pytest.mark.parametrize(
    "today, expected",
    [
        ("2024-05-01", datetime.datetime(2024, 5, 1)),
        ("2024-05-01T10:20:30", datetime.datetime(2024, 5, 1, 10, 20, 30)),
        ("2024-05-01T10:20:30.75", datetime.datetime(2024, 5, 1, 10, 20, 30)),
    ],
)
def test_stamp_file_reads_today(write, today, expected):
    path = write("r.md", "---\ntitle: T\n---\nbody\r\n")
    assert _native.stamp_file(path, today) == {"created_set": True, "modified_updated": True}
    ts = expected.strftime("%Y-%m-%dT%H:%M:%S")
    assert read(path) == f'---\ntitle: T\ncreated: "{ts}"\nmodified: "{ts}"\n---\nbody\r\n'


def test_stamp_file_falls_back_to_now(write):
    path = write("r.md", '---\ncreated: "2020-01-01T00:00:00"\nmodified: old\n---\n')
    before = datetime.datetime.now().replace(microsecond=0)
    assert _native.stamp_file(path=path, today="yesterday") == {"created_set": False, "modified_updated": True}
    assert before <= stamped(path) <= datetime.datetime.now()
    assert _native.stamp_file(path) == {"created_set": False, "modified_updated": True}
    with pytest.raises(TypeError, match="today"):
        _native.stamp_file(path, today=datetime.date(2024, 5, 1))


def test_stamp_file_refuses_what_it_cannot_stamp_in_place(write):
    # The indented line would be read as part of the quoted value: no line edit keeps that file valid.
    text = '---\ncreated: "2020-01-01T00:00:00"\n  modified: old\n---\n'
    path = write("r.md", text)
    with pytest.raises(RuntimeError, match="Cannot stamp .* in place"):
        _native.stamp_file(path, "2024-05-01")
    assert read(path) == text


def test_stamp_file_leaves_files_without_frontmatter(write):
    path = write("r.md", "---\ntitle: T\n")
    assert _native.stamp_file(path, "2024-05-01") == {"created_set": False, "modified_updated": False}
    assert read(path) == "---\ntitle: T\n"
