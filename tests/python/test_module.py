"""The module's registry, introspection and error mapping."""

import inspect

import pytest

import vesk
from vesk import _native

FUNCTIONS = {
    "parse_file": ("(path, relative_to=None, normalize=False)", "parse_file(path, relative_to=None, normalize=False) -> dict"),
    "normalize_heading": ("(raw)", None),
    "load_schema": ("(folder)", None),
    "validate_file": ("(parsed_dict, schema_folder)", None),
    "execute_query_rows": ("(sql, rows)", "Execute a SQL SELECT on in-memory rows. Returns (rows, columns)."),
    "atomic_write": ("(path, content)", "Atomic write: write content to file via tempfile + rename."),
    "recover_journal": ("(folder)", "Recover journal if one exists. Returns true if recovery was performed."),
    "slugify": ("(text, max_length=None)", None),
}

CLASSES = {
    "NativeTableTransaction": {
        None: "(folder, operation)",
        "backup": "(self, path)",
        "record_create": "(self, path)",
        "record_delete": "(self, path, content)",
        "commit": "(self)",
        "rollback": "(self)",
    },
}

# Classes first, then functions, each in registration order.
REGISTRY = list(CLASSES) + list(FUNCTIONS)


def test_public_names_are_the_registered_ones_in_order():
    assert [name for name in vars(_native) if not name.startswith("_")] == REGISTRY
    assert vesk.__all__ == REGISTRY


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature_and_docstring(name):
    func = getattr(_native, name)
    signature, doc = FUNCTIONS[name]
    assert str(inspect.signature(func)) == signature
    assert func.__doc__ == doc


@pytest.mark.parametrize("name", CLASSES)
def test_class_signatures(name):
    cls = getattr(_native, name)
    for member, signature in CLASSES[name].items():
        assert str(inspect.signature(getattr(cls, member) if member else cls)) == signature, member


def test_keywords_and_type_errors_name_the_parameter(tmp_path):
    assert _native.normalize_heading(raw="1. X") == "X"
    with pytest.raises(TypeError, match="relative_to"):
        _native.parse_file(str(tmp_path / "a.md"), relative_to=3)
    with pytest.raises(TypeError, match="normalize"):
        _native.parse_file(str(tmp_path / "a.md"), normalize="yes")
    with pytest.raises(TypeError, match="content"):
        _native.atomic_write(str(tmp_path / "a.md"), b"bytes")


def test_engine_errors_map_to_python_exceptions(tmp_path, write):
    with pytest.raises(FileNotFoundError, match=r"^Schema not found: No _vesk\.md in "):
        _native.load_schema(str(tmp_path))
    write("t/_vesk.md", "---\ntype: database\nname: x\n---\n")
    with pytest.raises(ValueError, match=r"^Schema invalid: .*frontmatter must have 'type: schema'$"):
        _native.load_schema(str(tmp_path / "t"))
    with pytest.raises(RuntimeError, match=r"^Parse error: Cannot read nope\.md: "):
        _native.parse_file(str(tmp_path / "nope.md"), relative_to=str(tmp_path))
    with pytest.raises(RuntimeError, match=r"^IO error: "):
        _native.atomic_write(str(tmp_path / "no" / "dir.md"), "x")
