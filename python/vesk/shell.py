"""`vesk shell`: the interactive prompt, and the same reader for scripts on stdin, --init and .read files.

Statements end with ';' and may span lines; dot commands take one line. At a terminal the line editor
(readline, when Python has it) keeps each statement as one history entry, so Up brings all its lines back.
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import os
import sys
import time

from vesk.cli import (
    FORMATS,
    STYLE,
    Style,
    Target,
    UserError,
    cmd_tables,
    emit,
    is_select,
    render,
    report_error,
    run_change,
    schema_text,
    styled_table,
    table_schema,
)

# One line per dot command, in the order .help shows them; the first word is the command.
DOT_COMMANDS = {
    ".tables": ".tables              list the tables and views",
    ".schema": ".schema [TABLE]      show a table's fields, sections and settings (every table without TABLE)",
    ".mode": ".mode [FORMAT]       show or set the output format: " + ", ".join(FORMATS),
    ".headers": ".headers on|off      show or hide the header of table and csv output",
    ".output": ".output [FILE]       write results to FILE (replacing it); without FILE back to the screen",
    ".read": ".read FILE           run the statements and dot commands of FILE",
    ".timer": ".timer on|off        show how long each statement took",
    ".help": ".help                this list",
    ".quit": ".quit                leave (also .exit or Ctrl-D)",
}
SHELL_HELP = ("Statements end with ';' and may span lines; text takes single quotes ('done').\n"
              + "\n".join(DOT_COMMANDS.values()))
# A .read file may read another, but not itself round and round.
MAX_READ_DEPTH = 16


def split_statements(text):
    """The statements ended by ';' in `text`, without their -- comments (quotes respected); the unfinished
    rest as it is; and whether that rest holds more than comments and white space."""
    done, current, start, i, quote = [], [], 0, 0, None
    while i < len(text):
        ch = text[i]
        if quote:
            quote = None if ch == quote else quote
        elif ch in ("'", '"'):
            quote = ch
        elif text.startswith("--", i):
            end = text.find("\n", i)
            i = len(text) if end < 0 else end
            continue
        elif ch == ";":
            done.append("".join(current).strip())
            current, start = [], i + 1
            i += 1
            continue
        current.append(ch)
        i += 1
    return [s for s in done if s], text[start:], bool("".join(current).strip())


def without_header(text, fmt):
    """Result text with its header left out: the names and the rule of a table, the first CSV record."""
    if fmt == "table" and text != "No results.":
        return text.split("\n", 2)[2] if text.count("\n") >= 2 else ""
    if fmt == "csv":
        quoted = False
        for i, ch in enumerate(text):
            if ch == '"':
                quoted = not quoted
            elif ch == "\n" and not quoted:
                return text[i + 1:]
        return ""
    return text


class Pending:
    """The lines of a statement typed so far, not yet ended by ';'."""

    def __init__(self):
        self.text = ""


class History:
    """The line editor's history, one entry per statement (newlines kept), in a file of JSON strings, one a
    line; a plain line of an older history file is read as one entry."""

    def __init__(self, readline):
        self.readline = readline
        self.path = os.environ.get("VESK_HISTORY") or os.path.join(os.path.expanduser("~"), ".vesk_history")
        readline.set_auto_history(False)
        try:
            with open(self.path, encoding="utf-8") as f:
                for line in f.read().splitlines():
                    self.readline.add_history(self.decode(line))
        except (OSError, UnicodeDecodeError):
            pass

    @staticmethod
    def decode(line):
        if line.startswith('"'):
            try:
                entry = json.loads(line)
                if isinstance(entry, str):
                    return entry
            except ValueError:
                pass
        return line

    def add(self, entry):
        entry = entry.strip("\n")
        if entry.strip():
            self.readline.add_history(entry)

    def save(self, keep=1000):
        count = self.readline.get_current_history_length()
        entries = [self.readline.get_history_item(i) for i in range(max(1, count - keep + 1), count + 1)]
        try:
            with open(self.path, "w", encoding="utf-8") as f:
                f.writelines(json.dumps(e, ensure_ascii=False) + "\n" for e in entries if e is not None)
        except OSError:
            pass


def open_history():
    try:
        import readline
    except ImportError:
        return None  # no line editor: input() still reads lines, without recall
    return History(readline)


class Shell:
    def __init__(self, target, args, interactive):
        self.target = target
        self.args = args
        self.interactive = interactive
        self.mode = args.format or ("table" if sys.stdout.isatty() else "csv")
        self.headers = True
        self.timer = False
        self.out = sys.stdout
        self.out_style = STYLE["out"]
        self.failed = False
        self.reading = []  # the .read files open, innermost last

    # --- input ---------------------------------------------------------------------------------------

    def run_lines(self, lines, history=None, pending=None):
        """Runs what `lines` yields, line by line; False when .quit asked to leave. A statement left without
        its ';' at the end is an error."""
        pending = pending or Pending()
        for line in lines:
            # A line recalled from history may hold a whole statement over several lines.
            for part in line.split("\n"):
                if not pending.text.strip() and part.strip().startswith("."):
                    if history:
                        history.add(part.strip())
                    if not self.guard(self.dot_command, part.strip()):
                        return False
                    continue
                pending.text += part + "\n"
                statements, rest, unfinished = split_statements(pending.text)
                if statements and history:
                    history.add(pending.text[: len(pending.text) - len(rest)])
                if statements or not unfinished:
                    pending.text = rest if unfinished else ""
                for sql in statements:
                    self.guard(self.run_statement, sql)
        if pending.text.strip():
            self.error(UserError("statement not finished with ';'"))
        return True

    def prompt_lines(self, pending):
        """Lines typed at the prompt; Ctrl-C drops the statement being typed, Ctrl-D ends the input."""
        while True:
            try:
                line = input("   ...> " if pending.text.strip() else "vesk> ")
            except EOFError:
                print()  # ends the prompt's line, so that the terminal's own prompt starts on a fresh one
                pending.text = ""
                return
            except KeyboardInterrupt:
                print()
                pending.text = ""
                continue
            yield line

    # --- statements and dot commands -----------------------------------------------------------------

    def guard(self, step, text):
        """Runs one statement or dot command; an error is reported and the shell goes on. Ctrl-C while it
        runs stops it and keeps the shell."""
        try:
            return step(text)
        except KeyboardInterrupt:
            if not self.interactive:
                raise
            print("Interrupted", file=sys.stderr)
        except (UserError, ValueError, RuntimeError, OSError) as e:
            self.error(e, text if step == self.run_statement else None)
        return True

    def error(self, e, sql=None):
        self.failed = True
        report_error(e, sql, prefix="Error: ")

    def write(self, text):
        emit(text, self.out)

    def run_statement(self, sql):
        started = time.perf_counter()
        if is_select(sql):
            text = render(self.target, sql, self.mode)
            if not self.headers:
                text = without_header(text, self.mode)
            self.write(styled_table(text, self.out_style) if self.mode == "table" else text)
        else:
            self.out.flush()
            saved, sys.stdout = sys.stdout, self.out
            try:
                run_change(self.target, sql, argparse.Namespace(dry_run=False, yes=False, quiet=self.args.quiet),
                           self.interactive)
            finally:
                sys.stdout = saved
        if self.timer:
            self.out.flush()
            print(f"Run time: {time.perf_counter() - started:.3f} s", file=sys.stderr)
        return True

    def dot_command(self, line):
        cmd, _, rest = line.partition(" ")
        arg = rest.strip()
        if cmd in (".quit", ".exit"):
            return False
        handler = {".help": self.dot_help, ".tables": self.dot_tables, ".schema": self.dot_schema,
                   ".mode": self.dot_mode, ".headers": self.dot_headers, ".output": self.dot_output,
                   ".read": self.dot_read, ".timer": self.dot_timer}.get(cmd)
        if handler is None:
            raise UserError(f"unknown command '{cmd}' (.help lists them)")
        return handler(arg)

    def dot_help(self, _arg):
        self.write(SHELL_HELP)
        return True

    def dot_tables(self, _arg):
        saved, sys.stdout = sys.stdout, self.out
        try:
            cmd_tables(argparse.Namespace(db=self.target.path, quiet=self.args.quiet,
                                          timeout=self.target.timeout, cache_dir=self.target.cache_dir))
        finally:
            sys.stdout = saved
        return True

    def dot_schema(self, arg):
        target = self.target
        names = [arg] if arg else (target.table_names() if target.is_db else [None])
        self.write("\n\n".join(schema_text(table_schema(target.table(n))) for n in names))
        return True

    def dot_mode(self, arg):
        if not arg:
            self.write(self.mode)
        elif arg not in FORMATS:
            raise UserError(f"unknown mode '{arg}'; one of: {', '.join(FORMATS)}")
        else:
            self.mode = arg
        return True

    def switch(self, name, arg, current):
        if not arg:
            self.write("on" if current else "off")
            return current
        if arg not in ("on", "off"):
            raise UserError(f"{name} takes on or off, not '{arg}'")
        return arg == "on"

    def dot_headers(self, arg):
        self.headers = self.switch(".headers", arg, self.headers)
        return True

    def dot_timer(self, arg):
        self.timer = self.switch(".timer", arg, self.timer)
        return True

    def dot_output(self, arg):
        if self.out is not sys.stdout:
            self.out.close()
        self.out, self.out_style = sys.stdout, STYLE["out"]
        if arg and arg != "stdout":
            self.out = open(os.path.expanduser(arg), "w", encoding="utf-8")  # noqa: SIM115 - kept open
            self.out_style = Style(self.out, "never")
        return True

    def dot_read(self, arg):
        if not arg:
            raise UserError(".read takes a FILE")
        return self.read_file(os.path.expanduser(arg))

    def read_file(self, path):
        if os.path.abspath(path) in self.reading or len(self.reading) >= MAX_READ_DEPTH:
            raise UserError(f"{path} is already being read (a .read loop)")
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.reading.append(os.path.abspath(path))
        try:
            return self.run_lines(lines)
        finally:
            self.reading.pop()


def run_shell(args):
    target = Target(args.db, args.timeout, args.cache_dir)
    interactive = sys.stdin.isatty()
    shell = Shell(target, args, interactive)
    going = True
    if args.init:
        going = shell.guard(shell.read_file, args.init)
    history = open_history() if interactive else None
    try:
        if going and interactive:
            print(f"vesk shell on {target.path} ({target.kind}); .help lists the commands, .quit leaves")
            pending = Pending()
            going = shell.run_lines(shell.prompt_lines(pending), history, pending)
        elif going:
            going = shell.run_lines(line.rstrip("\n") for line in sys.stdin)
    finally:
        shell.dot_output("")
        if history:
            history.save()
    return 1 if shell.failed and not interactive else 0
