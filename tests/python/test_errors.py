"""Every engine error kind reaches Python as its vesk.errors class, which keeps the built-in base."""

import pytest

import vesk
from vesk import _native, errors

SCHEMA = "---\ntype: schema\ntable: notes\nfrontmatter:\n  status: {type: string}\n---\n"


def _setup(tmp_path, write):
    write("t/_vesk.md", SCHEMA)
    write("t/a.md", "---\nstatus: open\n---\n")
    write("db/_vesk.md", "---\ntype: database\nname: db\n---\n")
    write("db/t/_vesk.md", SCHEMA)
    write("badschema/_vesk.md", "---\ntype: database\nname: x\n---\n")
    write("j/_vesk.md", SCHEMA)
    write("j/.vesk_journal", "not json")


# (what fails, its class, the built-in it also is, the start of its message)
CASES = [
    ("schema missing", lambda p: _native.load_schema(str(p)), errors.SchemaNotFoundError, FileNotFoundError,
     "Schema not found: "),
    ("schema invalid", lambda p: _native.load_schema(str(p / "badschema")), errors.SchemaInvalidError,
     ValueError, "Schema invalid: "),
    ("record unreadable", lambda p: _native.parse_file(str(p / "nope.md")), errors.RecordParseError,
     RuntimeError, "Parse error: "),
    ("query parse", lambda p: _native.parse_query("SELEC x"), errors.QueryParseError, RuntimeError,
     "Query parse error: "),
    ("query execution", lambda p: _native.NativeDatabase(str(p / "db")).execute("DROP VIEW nope"),
     errors.QueryExecutionError, RuntimeError, "Query execution error: "),
    ("database config", lambda p: _native.NativeDatabase(str(p / "t")), errors.DatabaseConfigError,
     ValueError, "Database config error: "),
    ("journal recovery", lambda p: _native.recover_journal(str(p / "j")), errors.JournalRecoveryError,
     RuntimeError, "Journal recovery error: "),
    ("other", lambda p: _native.NativeTable(str(p / "t")).insert({"status": "x"}, filename="a.md"),
     errors.EngineError, RuntimeError, "File already exists: a.md"),
    ("io", lambda p: _native.atomic_write(str(p / "no" / "dir.md"), "x"), errors.StorageError, RuntimeError,
     "IO error: "),
    ("invalid argument", lambda p: _native.NativeDatabase(str(p / "db")).query("SELECT * FROM nope"),
     errors.InvalidArgumentError, ValueError, "Table 'nope' not found"),
    ("update_many wraps", lambda p: _native.NativeTable(str(p / "t")).update_many(["zz.md"], {}),
     errors.EngineError, RuntimeError, "zz.md: "),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_engine_errors_raise_their_class(case, tmp_path, write):
    _setup(tmp_path, write)
    _, fail, cls, builtin, message = case
    with pytest.raises(cls) as info:
        fail(tmp_path)
    assert type(info.value) is cls
    assert isinstance(info.value, builtin) and isinstance(info.value, vesk.Error)
    assert str(info.value).startswith(message)


def test_every_kind_has_a_class_with_its_builtin_base():
    # In the order of the engine's kinds; the binding indexes this tuple by kind.
    bases = [FileNotFoundError, ValueError, RuntimeError, RuntimeError, RuntimeError, ValueError,
             RuntimeError, RuntimeError, RuntimeError, ValueError]
    assert len(errors.ENGINE_ERRORS) == len(bases)
    for cls, base in zip(errors.ENGINE_ERRORS, bases):
        assert issubclass(cls, vesk.Error) and issubclass(cls, base), cls
    assert issubclass(errors.QueryParseError, errors.QueryError)
    assert issubclass(errors.SchemaNotFoundError, errors.SchemaError)
    for name in errors.__all__:
        assert getattr(vesk, name) is getattr(errors, name)
