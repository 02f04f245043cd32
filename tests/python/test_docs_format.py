"""The worked example of docs/format.md: its files are written as shown and its Python code runs."""

import pathlib
import re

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
