"""`vesk shell` at a real terminal (tmux), and its dot commands from scripts and files."""

import json
import os
import shutil
import subprocess
import sys
import time
import uuid

import pytest

VESK = os.path.join(os.path.dirname(sys.executable), "vesk")
TMUX = shutil.which("tmux")
WAIT = 15  # seconds a step may take on a busy machine before the test fails


@pytest.fixture
def lib(write, tmp_path):
    write("lib/_vesk.md", "---\ntype: database\nname: lib\n---\n")
    write("lib/authors/_vesk.md", "---\ntype: schema\ntable: authors\nfrontmatter:\n  name:\n    type: string\n"
          "h1:\n  required: false\n---\n")
    write("lib/authors/ann.md", "---\nname: Ann\n---\n")
    write("lib/authors/bob.md", "---\nname: Bob\n---\n")
    return tmp_path / "lib"


def shell(*args, cwd, stdin):
    env = dict(os.environ, COLUMNS="80", NO_COLOR="1")
    return subprocess.run([VESK, *args], cwd=cwd, input=stdin, capture_output=True, text=True, env=env,
                          timeout=60)


# --- scripts on stdin -----------------------------------------------------------------------------------


def test_dot_commands_in_a_script(lib):
    (lib.parent / "more.sql").write_text(".mode csv\nSELECT name FROM authors WHERE path = 'bob.md';\n")
    script = (".headers off\n.mode table\nSELECT path, name FROM authors ORDER BY path;\n.headers on\n"
              ".read ../more.sql\n.output ../out.csv\n"
              "SELECT path FROM authors ORDER BY path; SELECT name FROM authors WHERE path = 'bob.md';\n"
              ".output\n.timer on\nSELECT name FROM authors WHERE path = 'ann.md';\n.timer off\n.help\n")
    r = shell("shell", cwd=lib, stdin=script)
    assert r.stdout.startswith("ann.md  Ann \nbob.md  Bob \nname\nBob\nname\nAnn\n"), r.stdout
    assert (lib.parent / "out.csv").read_text() == "path\nann.md\nbob.md\nname\nBob\n"
    assert r.stderr.startswith("Run time: ") and r.stderr.count("\n") == 1, r.stderr
    help_lines = r.stdout.split("Ann\n", 1)[1].splitlines()
    for command in (".output", ".read", ".timer", ".headers", ".help", ".mode", ".schema", ".tables", ".quit"):
        assert sum(line.startswith(command + " ") for line in help_lines) == 1, command
    assert r.returncode == 0


def test_init_file_runs_first(lib):
    (lib / "init.sql").write_text(".mode jsonl\n-- the names only\nSELECT name\n  FROM authors ORDER BY name;\n")
    r = shell("shell", "--init", "init.sql", cwd=lib, stdin="SELECT path FROM authors WHERE name = 'Bob';\n")
    assert (r.returncode, r.stdout, r.stderr) == (0, '{"name":"Ann"}\n{"name":"Bob"}\n{"path":"bob.md"}\n', "")


@pytest.mark.parametrize("statement, error", [
    ("SELEC path FROM authors;",
     "Error: Query parse error: Expected SELECT, INSERT, UPDATE, DELETE, ALTER, CREATE, or DROP, got 'SELEC'\n"
     "  SELEC path FROM authors\n  ^\n"),
    ('SELECT path FROM authors WHERE name = "Ann";',
     "Error: Query execution error: Unknown column 'Ann'\n"
     "hint: text takes single quotes: 'Ann' (double quotes name a column)\n"),
    (".read nowhere.sql", "Error: nowhere.sql: No such file or directory\n"),
    (".timer maybe", "Error: .timer takes on or off, not 'maybe'\n"),
    ("SELECT path FROM authors", "Error: statement not finished with ';'\n"),
])
def test_shell_errors_point_at_the_fix(lib, statement, error):
    r = shell("shell", cwd=lib, stdin=statement + "\n")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", error)


def test_a_read_loop_stops(lib):
    (lib / "loop.sql").write_text(".read loop.sql\n")
    r = shell("shell", cwd=lib, stdin=".read loop.sql\n")
    assert r.stderr == "Error: loop.sql is already being read (a .read loop)\n"


# --- at a terminal --------------------------------------------------------------------------------------


class Terminal:
    """A tmux pane running one command, on a server of its own."""

    def __init__(self, command, cwd, env):
        self.socket = f"vesk-test-{uuid.uuid4().hex[:8]}"
        exports = " ".join(f"{k}={v}" for k, v in env.items())
        self.tmux("new-session", "-d", "-x", "100", "-y", "40", "-c", str(cwd), f"env {exports} {command}")

    def tmux(self, *args):
        return subprocess.run([TMUX, "-L", self.socket, *args], capture_output=True, text=True, timeout=WAIT)

    def screen(self):
        """The pane's text; tmux drops the spaces at the end of each line."""
        return self.tmux("capture-pane", "-p").stdout

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def type(self, line):
        # tmux reads a final ';' as the end of its own command, unless escaped.
        self.tmux("send-keys", "-l", line[:-1] + "\\;" if line.endswith(";") else line)
        self.keys("Enter")

    def wait_for(self, check):
        """Waits until check(screen) holds, polling; the screen when it does."""
        deadline = time.monotonic() + WAIT
        while True:
            screen = self.screen()
            if check(screen):
                return screen
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out; the screen:\n{screen}")
            time.sleep(0.05)

    def close(self):
        self.tmux("kill-server")


@pytest.fixture
def terminal(lib, tmp_path):
    if TMUX is None:
        pytest.skip("tmux is not installed")
    env = {"VESK_HISTORY": tmp_path / "history", "NO_COLOR": "1", "COLUMNS": "100", "HOME": tmp_path,
           "INPUTRC": "/dev/null"}
    opened = []

    def start(command=f"{VESK} shell"):
        t = Terminal(command, lib, env)
        opened.append(t)
        t.wait_for(lambda s: "vesk>" in s)
        return t

    yield start
    for t in opened:
        t.close()


def test_up_recalls_a_statement_whole(terminal, tmp_path):
    t = terminal()
    t.type("SELECT path")
    t.wait_for(lambda s: "...>" in s)
    t.type("  FROM authors ORDER BY path;")
    t.wait_for(lambda s: "bob.md" in s)
    t.keys("Up")
    t.wait_for(lambda s: s.count("FROM authors ORDER BY path;") == 2)
    t.keys("Enter")
    screen = t.wait_for(lambda s: s.count("bob.md") == 2)
    assert screen.count("...> ") == 1  # the recalled statement ran at once, as one entry
    t.type(".quit")
    t.wait_for(lambda s: (tmp_path / "history").exists())
    entries = [json.loads(line) for line in (tmp_path / "history").read_text().splitlines()]
    assert entries == ["SELECT path\n  FROM authors ORDER BY path;", "SELECT path\n  FROM authors ORDER BY path;",
                       ".quit"]


def test_ctrl_c_drops_the_line_and_keeps_the_shell(terminal):
    t = terminal()
    t.type("SELECT name")
    t.wait_for(lambda s: "...>" in s)
    t.keys("C-c")
    t.type("SELECT name FROM authors WHERE path = 'bob.md';")
    screen = t.wait_for(lambda s: "Bob" in s)
    assert "...> SELECT name FROM authors" not in screen  # Ctrl-C dropped the unfinished statement


def test_ctrl_d_leaves_on_a_fresh_line(terminal):
    t = terminal(f"sh -c '{VESK} shell; echo after-the-shell; sleep 30'")
    t.keys("C-d")
    screen = t.wait_for(lambda s: "after-the-shell" in s)
    assert "\nafter-the-shell" in screen and "vesk> after-the-shell" not in screen


def test_dot_commands_at_the_terminal(terminal, lib):
    (lib / "two.sql").write_text("SELECT COUNT(*) AS n\n  FROM authors;\n")
    t = terminal()
    t.type(".timer on")
    t.type(".read two.sql")
    t.wait_for(lambda s: "Run time: " in s and "2" in s.split(".read two.sql", 1)[1])
    t.type(".output result.txt")
    t.type("SELECT name FROM authors ORDER BY name;")
    t.type(".output")
    t.wait_for(lambda s: s.count("Run time: ") == 2)
    assert (lib / "result.txt").read_text() == "name\n----\nAnn \nBob \n"
    t.type("SELEC 1;")
    screen = t.wait_for(lambda s: "^" in s)
    assert "  SELEC 1\n  ^" in screen


def test_ctrl_c_stops_a_running_statement(terminal, write, tmp_path):
    write("big/_vesk.md", "---\ntype: schema\ntable: big\nfrontmatter:\n  v:\n    type: int\nh1:\n"
          "  required: false\n---\n")
    for i in range(500):
        write(f"big/r{i}.md", f"---\nv: {i}\n---\n")
    t = terminal(f"{VESK} --db {tmp_path / 'big'} shell")
    # Billions of combinations: it ends only when Ctrl-C stops it.
    t.type("SELECT COUNT(*) AS n FROM big a JOIN big b ON a.v < b.v JOIN big c ON b.v < c.v "
           "JOIN big d ON c.v < d.v;")
    t.wait_for(lambda s: "running query" in s)
    t.keys("C-c")
    t.wait_for(lambda s: "Interrupted" in s)
    t.type("SELECT COUNT(*) AS n FROM big;")
    t.wait_for(lambda s: "500" in s.split("FROM big;", 1)[-1])
