"""Every engine error kind reaches Python as its vesk.errors class, which keeps the built-in base."""

import pytest

import vesk
from vesk import _native, errors

SCHEMA = (
    "---\ntype: schema\ntable: t\nfrontmatter:\n  status: {type: string, enum: [open, done]}\n  ref: {type: string}\n"
    "h1:\n  required: false\n---\n"
)


def _setup(tmp_path, write):
    write("t/_vesk.md", SCHEMA)
    write("t/a.md", "---\nstatus: open\n---\n")
    write("db/_vesk.md", "---\ntype: database\nname: db\nforeign_keys:\n  - from: t.ref\n    to: t.path\n---\n")
    write("db/t/_vesk.md", SCHEMA)
    write("db/t/a.md", "---\nstatus: open\n---\n")
    write("db/t/b.md", "---\nstatus: done\nref: a.md\n---\n")
    write("badschema/_vesk.md", "---\ntype: database\nname: x\n---\n")
    write("j/_vesk.md", SCHEMA)
    write("j/.vesk_journal", "not json")


# (what fails, its class, the built-in it also is, its DB-API class, the start of its message)
CASES = [
    ("schema missing", lambda p: _native.load_schema(str(p)), errors.SchemaNotFoundError, FileNotFoundError,
     vesk.OperationalError, "Schema not found: "),
    ("schema invalid", lambda p: _native.load_schema(str(p / "badschema")), errors.SchemaInvalidError,
     ValueError, vesk.DatabaseError, "Schema invalid: "),
    ("record unreadable", lambda p: _native.parse_file(str(p / "nope.md")), errors.RecordParseError,
     RuntimeError, vesk.DataError, "Parse error: "),
    ("query parse", lambda p: _native.parse_query("SELEC x"), errors.QueryParseError, RuntimeError,
     vesk.ProgrammingError, "Query parse error: "),
    ("query execution", lambda p: _native.NativeDatabase(str(p / "db")).execute("DROP VIEW nope"),
     errors.QueryExecutionError, RuntimeError, vesk.ProgrammingError, "Query execution error: "),
    ("database config", lambda p: _native.NativeDatabase(str(p / "t")), errors.DatabaseConfigError,
     ValueError, vesk.DatabaseError, "Database config error: "),
    ("journal recovery", lambda p: _native.recover_journal(str(p / "j")), errors.JournalRecoveryError,
     RuntimeError, vesk.OperationalError, "Journal recovery error: "),
    ("other", lambda p: _native.NativeTable(str(p / "t")).update("zz.md", {}),
     errors.EngineError, RuntimeError, vesk.DatabaseError, "File not found: zz.md"),
    ("io", lambda p: _native.atomic_write(str(p / "no" / "dir.md"), "x"), errors.StorageError, RuntimeError,
     vesk.OperationalError, "IO error: "),
    ("invalid argument", lambda p: _native.NativeDatabase(str(p / "db")).query("SELECT * FROM nope"),
     errors.InvalidArgumentError, ValueError, vesk.ProgrammingError, "Table 'nope' not found"),
    ("update_many wraps", lambda p: _native.NativeTable(str(p / "t")).update_many(["zz.md"], {}),
     errors.EngineError, RuntimeError, vesk.DatabaseError, "zz.md: "),
    # Refusals by the data's rules are IntegrityErrors, still of the class the same failure raised before.
    ("file name taken", lambda p: _native.NativeTable(str(p / "t")).insert({"status": "open"}, filename="a.md"),
     errors.ConstraintError, errors.EngineError, vesk.IntegrityError, "File already exists: a.md"),
    ("validation on insert", lambda p: _native.NativeTable(str(p / "t")).insert({"status": "later"}, filename="c"),
     errors.ConstraintError, errors.EngineError, vesk.IntegrityError, "Validation failed: "),
    ("validation on SQL update", lambda p: _native.NativeDatabase(str(p / "db")).execute(
        "UPDATE t SET status = 'later'"), errors.ConstraintError, errors.EngineError, vesk.IntegrityError,
     "Validation failed: "),
    ("validation in update_many", lambda p: _native.NativeTable(str(p / "t")).update_many(
        ["a.md"], {"status": "later"}), errors.ConstraintError, RuntimeError, vesk.IntegrityError,
     "a.md: Validation failed: "),
    ("rename onto a record", lambda p: _native.NativeDatabase(str(p / "db")).rename("t", "a.md", "b.md"),
     errors.ConstraintError, errors.EngineError, vesk.IntegrityError, "Target already exists: t/b.md"),
    ("restrict", lambda p: _native.NativeDatabase(str(p / "db")).delete("t", restrict=True),
     errors.RestrictError, errors.QueryExecutionError, vesk.IntegrityError,
     "Query execution error: RESTRICT: cannot delete"),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_engine_errors_raise_their_class(case, tmp_path, write):
    _setup(tmp_path, write)
    _, fail, cls, builtin, pep, message = case
    with pytest.raises(cls) as info:
        fail(tmp_path)
    assert type(info.value) is cls
    assert isinstance(info.value, builtin) and isinstance(info.value, pep)
    assert str(info.value).startswith(message)


def test_the_db_api_classes_are_on_the_package_and_the_dbapi_module():
    assert issubclass(vesk.Warning, Exception) and issubclass(vesk.Error, Exception)
    assert not issubclass(vesk.Warning, vesk.Error) and vesk.Warning is not Warning
    assert issubclass(vesk.InterfaceError, vesk.Error) and not issubclass(vesk.InterfaceError, vesk.DatabaseError)
    assert issubclass(vesk.DatabaseError, vesk.Error)
    for name in ("DataError", "OperationalError", "IntegrityError", "InternalError", "ProgrammingError",
                 "NotSupportedError"):
        assert getattr(vesk, name).__bases__ == (vesk.DatabaseError,), name
    for name in ("Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
                 "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError"):
        assert getattr(vesk.dbapi, name) is getattr(vesk.Connection, name) is getattr(vesk, name), name
    assert (vesk.apilevel, vesk.paramstyle, vesk.threadsafety) == ("2.0", "qmark", 1)


def test_every_kind_has_a_class_with_its_builtin_base():
    # In the order of the engine's kinds; the binding indexes this tuple by kind.
    bases = [FileNotFoundError, ValueError, RuntimeError, RuntimeError, RuntimeError, ValueError,
             RuntimeError, RuntimeError, RuntimeError, ValueError]
    assert len(errors.ENGINE_ERRORS) == len(bases)
    for cls, constraint, base in zip(errors.ENGINE_ERRORS, errors.CONSTRAINT_ERRORS, bases):
        assert issubclass(cls, vesk.DatabaseError) and issubclass(cls, base), cls
        assert issubclass(constraint, cls) and (constraint is cls or issubclass(constraint, vesk.IntegrityError))
    assert issubclass(errors.QueryParseError, errors.QueryError)
    assert issubclass(errors.SchemaNotFoundError, errors.SchemaError)
    for name in errors.__all__:
        assert getattr(vesk, name) is getattr(errors, name)
