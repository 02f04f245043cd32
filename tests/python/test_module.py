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
    "load_table": ("(folder)", None),
    "parse_query": ("(sql)", "Parse a SQL query string into an AST object."),
    "execute_query_rows": ("(sql, rows)", "Execute a SQL SELECT on in-memory rows. Returns (rows, columns)."),
    "execute_query_folder": ("(sql, folder)", "Execute a SQL query against a folder on disk."),
    "stamp_file": ("(path, today=None)", "Stamp a single file: add/update created and modified timestamps."),
    "atomic_write": ("(path, content)", "Atomic write: write content to file via tempfile + rename."),
    "recover_journal": ("(folder)", "Recover journal if one exists. Returns true if recovery was performed."),
    "rename_frontmatter_key_in_file": ("(path, old_key, new_key)", "Migrate: rename frontmatter key in file."),
    "drop_frontmatter_key_in_file": ("(path, key)", None),
    "rename_section_in_file": ("(path, old_name, new_name, normalize)", None),
    "drop_section_in_file": ("(path, name, normalize)", None),
    "merge_sections_in_file": ("(path, sources, into, normalize)", None),
    "update_schema": (
        "(schema_path, rename_fm_old=None, rename_fm_new=None, drop_fm=None, rename_sec_old=None, "
        "rename_sec_new=None, drop_sec=None, merge_sources=None, merge_into=None)",
        None,
    ),
    "slugify": ("(text, max_length=None)", None),
    "regenerate_checksums": ("(table_dir)", None),
}

# Classes whose constructors and methods carry text signatures.
TABLE_CLASSES = {
    "NativeTable": {
        None: "(path, *, timeout=None, cache_dir=None)",
        "load": "(self, *, where=None)",
        "insert": "(self, fields, *, body=None, filename=None, replace=False)",
        "update": "(self, filename, fields, *, body=None)",
        "update_many": "(self, filenames, fields)",
        "delete": "(self, filename)",
        "validate": "(self)",
        "drop_field": "(self, name)",
        "merge_fields": "(self, sources, into)",
        "rename_field": "(self, old_name, new_name)",
        "schema_data": "(self)",
        "query": "(self, sql)",
        "execute_sql": "(self, sql)",
        "left_out": "(self)",
    },
    "NativeDatabase": {
        None: "(path, *, timeout=None, cache_dir=None)",
        "table": "(self, name)",
        "delete": "(self, table_name, where_sql=None, *, cascade=False, restrict=False, dry_run=False)",
        "rename": "(self, table_name, old_filename, new_filename)",
        "rename_table": "(self, old_name, new_name)",
        "query": "(self, sql)",
        "execute": "(self, sql)",
        "left_out": "(self)",
    },
    "NativeTableTransaction": {
        None: "(folder, operation, *, timeout=None)",
        "backup": "(self, path)",
        "record_create": "(self, path)",
        "record_delete": "(self, path, content)",
        "commit": "(self)",
        "rollback": "(self)",
        "close": "(self)",
    },
}

QUERY_CLASSES = [
    "Query", "Comparison", "BoolOp", "OrderSpec", "JoinInfo", "InsertQuery", "UpdateQuery", "DeleteQuery",
    "AlterRenameFieldQuery", "AlterDropFieldQuery", "AlterMergeFieldsQuery", "CreateViewQuery", "DropViewQuery",
]
# Classes first, then functions, each in registration order.
REGISTRY = list(TABLE_CLASSES) + QUERY_CLASSES + list(FUNCTIONS)


def test_public_names_are_the_registered_ones_in_order():
    assert [name for name in vars(_native) if not name.startswith("_")] == REGISTRY
    assert vesk.__all__ == REGISTRY


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature_and_docstring(name):
    func = getattr(_native, name)
    signature, doc = FUNCTIONS[name]
    assert str(inspect.signature(func)) == signature
    assert func.__doc__ == doc


@pytest.mark.parametrize("name", TABLE_CLASSES)
def test_class_signatures(name):
    cls = getattr(_native, name)
    for member, signature in TABLE_CLASSES[name].items():
        assert str(inspect.signature(getattr(cls, member) if member else cls)) == signature, member


def test_keywords_and_type_errors_name_the_parameter(tmp_path):
    assert _native.normalize_heading(raw="1. X") == "X"
    with pytest.raises(TypeError, match="relative_to"):
        _native.parse_file(str(tmp_path / "a.md"), relative_to=3)
    with pytest.raises(TypeError, match="normalize"):
        _native.parse_file(str(tmp_path / "a.md"), normalize="yes")
    with pytest.raises(UnicodeEncodeError):
        _native.normalize_heading("\ud800")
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
