"""The SQL case files of tests/sql, run through every entry route: the native handles, the DB-API and the
`vesk` command, each on its own fresh copy of the fixture database."""

import pathlib
import shutil
import subprocess
import sys

import pytest

import vesk
from vesk import _native

CASES = pathlib.Path(__file__).resolve().parents[1] / "sql"
FILES = sorted(CASES.glob("*.test"))


def read_cases(path):
    cases, state = [], "outside"
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if state == "outside":
            if line.startswith("on "):
                cases.append({"target": line[3:], "sql": [], "expected": [], "line": number})
                state = "statement"
        elif state == "statement":
            if line == "----":
                state = "expected"
            else:
                cases[-1]["sql"].append(line)
        elif not line:
            state = "outside"
        else:
            cases[-1]["expected"].append(line)
    return [(c["target"], "\n".join(c["sql"]), "\n".join(c["expected"]), c["line"]) for c in cases]


def csv_of(columns, rows):
    return "\n".join([",".join(columns)] + [",".join(display(r[c]) for c in columns) for r in rows])


def display(v):
    if v is None:
        return ""
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    if isinstance(v, list):
        return ";".join(v)
    return str(v)


def native(folder, sql):
    handle = _native.NativeDatabase(folder) if (pathlib.Path(folder) / "notes").is_dir() else _native.NativeTable(folder)
    try:
        out = handle.run(sql)
    except vesk.Error as e:
        return f"error: {e}"
    return csv_of(out["columns"], out["rows"]) if out["kind"] == "SELECT" else out["message"]


def dbapi(folder, sql):
    with vesk.connect(folder) as conn:
        cur = conn.cursor()
        try:
            cur.execute(sql)
        except vesk.Error as e:
            return f"error: {e}"
        if cur.description is None:
            return cur.message
        columns = [d[0] for d in cur.description]
        return csv_of(columns, [dict(zip(columns, row)) for row in cur.fetchall()])


def cli(folder, sql):
    done = subprocess.run([sys.executable, "-m", "vesk", "--db", folder, "exec", "--format", "csv", sql],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return f"error: {done.stderr.strip()}"
    return done.stdout.strip()


@pytest.mark.parametrize("route", [native, dbapi, cli], ids=["native", "dbapi", "cli"])
@pytest.mark.parametrize("path", FILES, ids=[f.stem for f in FILES])
def test_cases(tmp_path, path, route):
    shutil.copytree(CASES / "fixture", tmp_path / "db")
    for target, sql, expected, line in read_cases(path):
        folder = str(tmp_path / "db" if target == "db" else tmp_path / "db" / target)
        got = route(folder, sql)
        where = f"{path.name}:{line}: {sql}"
        if expected.startswith("error: "):
            assert expected[len("error: "):] in got, f"{where}\ngot: {got}"
        else:
            assert got == expected, where
