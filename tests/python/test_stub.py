"""The shipped type stub matches the extension module exactly, and mypy --strict accepts its users."""

import ast
import inspect
import pathlib
import subprocess
import sys

import pytest

import vesk
from vesk import _native

STUB = pathlib.Path(vesk.__file__).with_name("_native.pyi")
# Dunders the stub declares on purpose; others (__repr__, __eq__) come from object's typing.
STUB_DUNDERS = {"__init__", "__enter__", "__exit__"}


def _signature(fn: ast.FunctionDef) -> str:
    """The text signature a function of the stub stands for, in inspect's notation."""
    a = fn.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    parts = [p.arg if d is None else f"{p.arg}={ast.unparse(d)}" for p, d in zip(positional, defaults)]
    if a.vararg:
        parts.append(f"*{a.vararg.arg}")
    elif a.kwonlyargs:
        parts.append("*")
        for p, d in zip(a.kwonlyargs, a.kw_defaults):
            parts.append(p.arg if d is None else f"{p.arg}={ast.unparse(d)}")
    if a.kwarg:
        parts.append(f"**{a.kwarg.arg}")
    return "(" + ", ".join(parts) + ")"


def _stub():
    tree = ast.parse(STUB.read_text())
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    # The stub's private helpers (the metaclass) are not names of the module.
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef) and not n.name.startswith("_")}
    return functions, classes


def _is_property(fn: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list)


def test_stub_names_are_the_module_names():
    functions, classes = _stub()
    public = {n for n in vars(_native) if not n.startswith("_")}
    assert set(functions) | set(classes) == public
    assert STUB.with_name("py.typed").exists()


def test_stub_functions_match_the_text_signatures():
    functions, _ = _stub()
    for name, fn in functions.items():
        assert _signature(fn) == str(inspect.signature(getattr(_native, name))), name


def test_stub_classes_match_members_and_signatures():
    _, classes = _stub()
    for cls_name, node in classes.items():
        cls = getattr(_native, cls_name)
        members = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
        runtime = {n for n in dir(cls) if not n.startswith("_")}
        assert {n for n in members if not n.startswith("_")} == runtime, cls_name
        for name, fn in members.items():
            if name.startswith("__"):
                assert name in STUB_DUNDERS, (cls_name, name)
            value = inspect.getattr_static(cls, name)
            assert isinstance(value, property) == _is_property(fn), (cls_name, name)
            if _is_property(fn):
                continue
            if name == "__init__":
                # The class shows its constructor's parameters without self.
                expected = _signature(fn).replace("(self, ", "(").replace("(self)", "()")
                try:
                    shown = str(inspect.signature(cls))
                except ValueError:  # no constructor: pybind11's __init__ takes anything and raises
                    shown = "(*args, **kwargs)"
                assert expected == shown, cls_name
            else:
                assert _signature(fn) == str(inspect.signature(getattr(cls, name))), (cls_name, name)
        for name in ("__enter__", "__exit__"):
            assert (name in members) == hasattr(cls, name), (cls_name, name)


USER_SCRIPT = '''
import datetime
import pathlib
import vesk
from vesk import _native

folder = pathlib.Path("db")
table = _native.NativeTable(folder / "t")
rows, messages = table.load(where={"status": "open"})
rows, messages = table.load(where="status = 'open'")
path: str = table.insert({"a": 1}, body="x", filename="f.md", replace=True)
path = table.update("f.md", {"a": 2}, body=None)
paths: list[str] = table.update_many(["f.md"], {"a": 3})
path = table.delete("f.md")
messages = table.validate()
count: int = table.drop_field("a") + table.merge_fields(["x", "y"], "z") + table.rename_field("b", "c")
schema = table.schema_data()
rows, columns = table.query("SELECT * FROM t")
text: str = table.execute_sql("UPDATE t SET a = 1") + table.name + table.path + repr(table)
rows, columns = table.query_params("SELECT * FROM t WHERE a = ?", [1])
text = table.execute_params("UPDATE t SET a = :a", {"a": datetime.date(2024, 1, 2)})

db = _native.NativeDatabase("db")
names: list[str] = db.table_names + db.view_names
text = db.name
table = db.table("t")
result = db.delete("t", "a = 1", cascade=True, restrict=False, dry_run=True)
text = db.rename("t", "a.md", "b.md") + db.rename_table("t", "u") + db.execute("DELETE FROM t")
rows, columns = db.query("SELECT * FROM t")
rows, columns = db.query_params("SELECT * FROM t WHERE a = ?", (None,))
text = db.execute_params("DELETE FROM t WHERE a = ?", [1.5])

with _native.NativeTableTransaction(folder / "t", "op") as txn:
    txn.backup(folder / "t" / "a.md")
    txn.record_create("t/b.md")
    txn.record_delete("t/c.md", "content")
txn.rollback()
txn.commit()

statement = _native.parse_query("SELECT a FROM t ORDER BY a LIMIT 1")
if isinstance(statement, _native.Query):
    specs = statement.order_by or [_native.OrderSpec("a", descending=True)]
    limit: int | None = statement.limit
parsed = _native.parse_file(folder / "a.md", relative_to=folder, normalize=True)
heading: str = _native.normalize_heading("1. X")
schema = _native.load_schema(folder)
findings = _native.validate_file(parsed, folder)
schema, rows, findings = _native.load_table(folder)
rows, columns = _native.execute_query_rows("SELECT a FROM t", [{"a": 1}])
rows, columns = _native.execute_query_folder("SELECT a FROM t", folder)
stamped: dict[str, bool] = _native.stamp_file("a.md", today="2024-01-02")
_native.atomic_write(folder / "a.md", "x")
done: bool = _native.recover_journal(folder)
done = _native.rename_frontmatter_key_in_file("a.md", "a", "b") and _native.drop_frontmatter_key_in_file("a.md", "b")
done = _native.rename_section_in_file("a.md", "A", "B", True) and _native.drop_section_in_file("a.md", "B", False)
done = _native.merge_sections_in_file("a.md", ["A", "B"], "C", True)
_native.update_schema("t/_vesk.md", rename_fm_old="a", rename_fm_new="b", merge_sources=["x"], merge_into="y")
slug: str = _native.slugify("A title", max_length=10)
count = _native.regenerate_checksums(folder)

with vesk.connect(folder) as conn:
    cur = conn.cursor()
    cur.execute("SELECT a FROM t WHERE a = ? AND b = ?", [1, "x"])
    one = cur.fetchone()
    some = cur.fetchmany(2)
    rest = cur.fetchall()
    for row in cur:
        print(row, cur.description, cur.rowcount)
    conn.executemany("INSERT INTO t (a) VALUES (:a)", [{"a": 1}, {"a": 2}])
    conn.commit()
    cur.close()
version: str = vesk.__version__
try:
    pass
except vesk.QueryError as e:
    message: str = str(e)
'''

MISTAKE = '''
from vesk import _native
_native.NativeTable("t").insert({}, bodyy="x")
'''


def test_mypy_strict_accepts_every_entry_point_and_catches_a_misspelt_keyword(tmp_path):
    (tmp_path / "use.py").write_text(USER_SCRIPT)
    (tmp_path / "mistake.py").write_text(MISTAKE)

    def mypy(name):
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / ".c"),
             name], cwd=tmp_path, capture_output=True, text=True)

    ok = mypy("use.py")
    assert ok.returncode == 0, ok.stdout + ok.stderr
    bad = mypy("mistake.py")
    assert bad.returncode == 1 and 'Unexpected keyword argument "bodyy"' in bad.stdout, bad.stdout


def test_stubtest_finds_the_types_and_the_module_agree(tmp_path):
    pytest.importorskip("mypy")
    # The whole package: the stub of vesk._native and the inline types of the pure-Python modules.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "vesk"],
        cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
