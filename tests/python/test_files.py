"""parse_file, normalize_heading, load_schema, validate_file and atomic_write on real files."""

import os
import stat

import pytest
from hypothesis import given, settings, strategies as st

from vesk import _native


def test_parse_file_result_shape(write, tmp_path):
    path = write(
        "sub/note.md",
        "---\ntitle: x\ncount: -3\nbig: 18446744073709551615\nratio: 0.5\nok: true\nnone:\n"
        "tags: [a, b]\nmeta: {k: v, 1: skipped}\ntagged: !custom x\n---\n# Title\n## 1. Intro\nbody\n",
    )
    parsed = _native.parse_file(path, relative_to=str(tmp_path), normalize=True)
    assert list(parsed) == ["path", "raw_frontmatter", "h1", "h1_line_number", "sections", "parse_errors"]
    assert parsed["path"] == "sub/note.md"
    fm = parsed["raw_frontmatter"]
    assert list(fm) == ["title", "count", "big", "ratio", "ok", "none", "tags", "meta", "tagged"]
    assert fm["count"] == -3 and fm["big"] == float(18446744073709551615) and fm["ratio"] == 0.5
    assert fm["ok"] is True and fm["none"] is None and fm["tagged"] is None
    assert fm["tags"] == ["a", "b"] and fm["meta"] == {"k": "v"}
    assert parsed["h1"] == "Title" and parsed["h1_line_number"] == 12
    assert parsed["sections"] == [
        {"raw_heading": "1. Intro", "normalized_heading": "Intro", "heading": "Intro", "body": "body", "line_number": 13}
    ]
    assert parsed["parse_errors"] == []
    plain = _native.parse_file(path)
    assert plain["path"] == path
    assert plain["sections"][0]["heading"] == "1. Intro"


def test_parse_file_reports_content_problems_as_data(write):
    parsed = _native.parse_file(write("a.md", "no frontmatter\n# A\n# B\n"))
    assert parsed["parse_errors"] == [
        "No frontmatter found (file must start with '---')",
        "Duplicate H1 at line 3 (first was at line 2)",
    ]
    with pytest.raises(RuntimeError, match=r"^Parse error: Cannot read .*a\.md: "):
        _native.parse_file(write("a.md", b"---\n\xff\n---\n"))


@settings(max_examples=300, deadline=None)
@given(st.one_of(st.text(), st.binary()), st.booleans())
def test_parse_file_never_crashes(tmp_path_factory, content, normalize):
    path = tmp_path_factory.mktemp("fuzz") / "r.md"
    path.write_bytes(content.encode("utf-8", "surrogatepass") if isinstance(content, str) else content)
    try:
        parsed = _native.parse_file(str(path), normalize=normalize)
    except RuntimeError as e:
        assert str(e).startswith("Parse error: Cannot read ")
    else:
        assert isinstance(parsed["raw_frontmatter"], dict)
        assert all(isinstance(e, str) for e in parsed["parse_errors"])


@settings(max_examples=200, deadline=None)
@given(st.lists(st.sampled_from(["---", "a: 1", "- x", "[", "{", "&a x", "*a", "!t", "# T", "## S", "```", "~~~", "", "  k: v", "\t"]), max_size=20))
def test_parse_file_survives_yaml_shaped_noise(tmp_path_factory, lines):
    path = tmp_path_factory.mktemp("noise") / "r.md"
    path.write_text("\n".join(lines))
    _native.parse_file(str(path))


def test_normalize_heading():
    assert _native.normalize_heading("3. Findings") == "Findings"
    assert _native.normalize_heading(" 3 Findings ") == "3 Findings"


def test_load_schema_dict(notes_table):
    schema = _native.load_schema(str(notes_table))
    assert list(schema) == ["table", "primary_key", "h1_required", "frontmatter", "sections", "rules"]
    assert schema["table"] == "notes" and schema["primary_key"] == "path" and schema["h1_required"] is True
    assert schema["frontmatter"] == {
        "status": {"type": "string", "required": True, "enum": ["open", "done"]},
        "tags": {"type": "string[]", "required": False},
    }
    assert schema["sections"] == {"Summary": {"type": "markdown", "required": True}}
    assert schema["rules"] == {
        "reject_unknown_frontmatter": True,
        "reject_unknown_sections": True,
        "reject_duplicate_sections": True,
        "normalize_numbered_headings": True,
    }


def test_validate_file_reads_the_file_not_the_dict(notes_table):
    assert _native.validate_file({"path": "good.md", "sections": []}, str(notes_table)) == []
    findings = _native.validate_file({"path": "bad.md"}, str(notes_table))
    assert [(f["error_type"], f["field"], f["line_number"]) for f in findings] == [
        ("enum_violation", "status", None),
        ("unknown_field", "extra", None),
        ("missing_h1", None, None),
        ("missing_section", "Summary", None),
        ("unknown_section", "Notes", 6),
    ]
    assert findings[0] == {
        "file_path": "bad.md",
        "error_type": "enum_violation",
        "message": "Field 'status' value 'later' not in allowed values: [\"open\", \"done\"]",
        "field": "status",
        "line_number": None,
    }
    with pytest.raises(ValueError):
        _native.validate_file({}, str(notes_table))
    with pytest.raises(TypeError, match="parsed_dict"):
        _native.validate_file([], str(notes_table))


def test_atomic_write(write, tmp_path):
    path = write("a.md", "old")
    os.chmod(path, 0o640)
    _native.atomic_write(path, "néw")
    assert open(path, encoding="utf-8").read() == "néw"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert os.listdir(tmp_path) == ["a.md"]
