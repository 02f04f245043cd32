"""The worked example of docs/format.md: its files are written as shown and its Python code runs."""

import pathlib
import re

from vesk import _native

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "format.md"


def test_worked_example_runs(tmp_path, monkeypatch):
    example = DOC.read_text().split("## Worked example", 1)[1]
    files = re.findall(r"^`([^`]+)`:\n\n```\w*\n(.*?)^```$", example, flags=re.S | re.M)
    code = re.findall(r"^```python\n(.*?)^```$", example, flags=re.S | re.M)
    assert len(files) == 3 and len(code) == 1
    for name, text in files:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    monkeypatch.chdir(tmp_path)
    exec(compile(code[0], str(DOC), "exec"), {})


def test_preserve_diff_example_is_what_an_update_writes(tmp_path):
    writing = DOC.read_text().split("## Writing", 1)[1].split("## Worked example", 1)[0]
    (diff,) = re.findall(r"^  ```diff\n(.*?)^  ```$", writing, flags=re.S | re.M)
    lines = [line[2:] for line in diff.splitlines()]
    before = "".join(line[1:] + "\n" for line in lines if line[:1] in (" ", "-", ""))
    after = "".join(line[1:] + "\n" for line in lines if line[:1] in (" ", "+", ""))
    (tmp_path / "_vesk.md").write_text(
        "---\ntype: schema\ntable: t\nfrontmatter:\n  status:\n    type: string\nwrite: preserve\n"
        "rules:\n  reject_unknown_frontmatter: false\n  reject_unknown_sections: false\n---\n")
    (tmp_path / "r.md").write_text(before)
    table = _native.NativeTable(str(tmp_path))
    old = table.load()[0][0]
    assert table.execute_sql("UPDATE t SET status = 'done'") == "UPDATE 1"
    assert (tmp_path / "r.md").read_text() == after
    assert table.load()[0][0] == {**old, "status": "done"}
