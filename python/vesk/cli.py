"""The `vesk` command: query, change and check a Markdown database from the shell, CI and pre-commit.

Every command works on the folder given by --db (a database folder or one table folder; the current folder
by default) through the engine in `vesk._native`; this module only reads arguments and prints results.
Exit codes: 0 success (or a clean check), 1 findings (check, checksums --verify) or a declined change, 2 a
usage or I/O error. Errors are one line on stderr, `vesk: error: ...`.
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import os
import re
import shlex
import sys

from vesk import _native
from vesk._cache import cache_dir_problem

FORMATS = ("table", "csv", "json", "jsonl", "markdown")
# A change over more records than this asks before it starts, when a person is at the terminal.
CONFIRM_OVER = 10
SCHEMA_FILE = "_vesk.md"


class UserError(Exception):
    """A mistake in the command line or its input: reported as one line, exit 2."""


# --- opening a folder ------------------------------------------------------------------------------------


def folder_kind(path):
    """'database' or 'table' for a vesk folder; a UserError naming the fix for anything else."""
    if not os.path.exists(path):
        raise UserError(f"no such folder: {path}")
    if not os.path.isdir(path):
        raise UserError(f"not a folder: {path}")
    schema = os.path.join(path, SCHEMA_FILE)
    if not os.path.isfile(schema):
        raise UserError(
            f"{path} is not a vesk database or table folder (no {SCHEMA_FILE}); "
            "'vesk init TABLE' creates a table"
        )
    parsed = _native.parse_file(schema)
    front = parsed.get("raw_frontmatter")
    is_db = isinstance(front, dict) and front.get("type") == "database"
    return "database" if is_db else "table"


class Target:
    """The folder a command works on: a database (many tables) or a single table folder."""

    def __init__(self, path, timeout=None, cache_dir=None):
        self.path = path
        self.timeout = timeout
        self.cache_dir = cache_dir
        self.kind = folder_kind(path)
        self._handle = None

    @property
    def is_db(self):
        return self.kind == "database"

    @property
    def handle(self):
        if self._handle is None:
            problem = cache_dir_problem(self.cache_dir)
            if problem:
                sys.stdout.flush()
                print(f"vesk: warning: --cache-dir {self.cache_dir} cannot be used ({problem}): every record "
                      "is parsed at each run; give a folder you can write, or --no-cache", file=sys.stderr)
            with Progress(f"opening {self.path}"):
                opener = _native.NativeDatabase if self.is_db else _native.NativeTable
                self._handle = opener(self.path, timeout=self.timeout, cache_dir=self.cache_dir)
        return self._handle

    def table(self, name):
        """A NativeTable by name; in a table folder the name must be that table's or omitted."""
        if self.is_db:
            if name is None:
                raise UserError("name a table (vesk tables lists them)")
            return self.handle.table(name)
        if name is not None and name != self.handle.name:
            raise UserError(f"{self.path} is the table '{self.handle.name}', not '{name}'")
        return self.handle

    def table_names(self):
        return list(self.handle.table_names) if self.is_db else [self.handle.name]

    def table_folders(self):
        """Every table folder, as listed on disk, without opening a table (so no journal is replayed)."""
        if not self.is_db:
            return [self.path]
        out = []
        for name in sorted(os.listdir(self.path)):
            folder = os.path.join(self.path, name)
            if os.path.isdir(folder) and os.path.isfile(os.path.join(folder, SCHEMA_FILE)):
                out.append(folder)
        return out

    def query_text(self, sql, fmt):
        # People read these tables on a terminal: widths in cells, so wide characters keep their columns.
        with Progress("running query"):
            return self.handle.query_text(sql, fmt, cells=True)

    def query_rows(self, sql):
        with Progress("running query"):
            return self.handle.query(sql)

    def execute(self, sql):
        with Progress("writing"):
            if self.is_db:
                return self.handle.execute(sql)
            return self.handle.execute_sql(sql)


class Progress:
    """A status line on stderr while one engine call runs, only when stderr is a terminal."""

    quiet = False

    def __init__(self, text):
        self.text = text
        self.shown = False

    def __enter__(self):
        if not Progress.quiet and sys.stderr.isatty():
            sys.stderr.write(f"vesk: {self.text}...")
            sys.stderr.flush()
            self.shown = True
        return self

    def __exit__(self, *exc):
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
        return False


def note(args, text):
    """A message for a person (counts, summaries) on stderr; --quiet drops it."""
    if not args.quiet:
        sys.stdout.flush()  # so that a terminal shows both streams in the order they were written
        print(text, file=sys.stderr)


# --- output ----------------------------------------------------------------------------------------------


def report_left_out(target):
    """One line on stderr per table whose records with findings the last query or change could not see."""
    for t in target.handle.left_out():
        folder = shlex.quote(display_path(t["folder"], ""))
        sys.stdout.flush()
        print(f"{t['message']}: vesk check {folder}", file=sys.stderr)


def render(target, sql, fmt):
    """A SELECT's result in one of FORMATS, rendered by the engine."""
    text = target.query_text(sql, fmt)
    report_left_out(target)
    if text == "No results." and fmt in ("csv", "json", "jsonl"):
        # The engine says "No results." in every format; a pipe wants an empty CSV (its header), array or
        # stream.
        if fmt == "jsonl":
            return ""
        if fmt == "json":
            return "[]"
        _, columns = target.query_rows(sql)
        buf = io.StringIO()
        csv.writer(buf, lineterminator="\n").writerow(columns)
        return buf.getvalue()
    return text


def emit(text, out=None):
    out = out or sys.stdout
    out.write(text if text.endswith("\n") or text == "" else text + "\n")


def show(target, sql, fmt):
    """A SELECT's result on stdout, the table's header in bold at a colour terminal."""
    text = render(target, sql, fmt)
    emit(styled_table(text, STYLE["out"]) if fmt == "table" else text)


def default_format():
    return "table" if sys.stdout.isatty() else "csv"


# --- query and exec --------------------------------------------------------------------------------------


def is_select(sql):
    return isinstance(_native.parse_query(sql), _native.Query)


def cmd_query(args):
    target = Target(args.db, args.timeout, args.cache_dir)
    if not is_select(args.sql):
        raise UserError("query runs SELECT statements; use 'vesk exec' for changes")
    show(target, args.sql, args.format or default_format())
    return 0


def plan_lines(plan, verb):
    lines = [f"{verb} {item}" for item in plan["primary_deletes"]]
    lines += plan["cascade_actions"]
    lines += [f"RESTRICT violation: {v}" for v in plan["restrict_violations"]]
    return lines


def confirm(count, sample):
    sys.stderr.write(f"This changes {count} records ({', '.join(sample[:3])}{', ...' if count > 3 else ''}). "
                     "Continue? [y/N] ")
    sys.stderr.flush()
    answer = sys.stdin.readline().strip().lower()
    return answer in ("y", "yes")


def run_change(target, sql, args, interactive):
    """Executes one non-SELECT statement, showing or confirming its plan first where asked; the exit code."""
    asking = interactive and not args.yes
    # The plan costs a full load, so a script that neither asks nor previews goes straight to the change.
    plan = target.handle.plan(sql) if args.dry_run or asking else None
    verb = "UPDATE" if isinstance(_native.parse_query(sql), _native.UpdateQuery) else "DELETE"
    if args.dry_run:
        if plan is None:
            raise UserError("--dry-run shows what an UPDATE or DELETE would change; this statement is neither")
        lines = plan_lines(plan, verb)
        for line in lines:
            print(line)
        count = len(plan["primary_deletes"]) + len(plan["cascade_actions"])
        note(args, f"dry run: {count} record(s) would change; nothing was changed")
        return 0
    if plan is not None:
        count = len(plan["primary_deletes"]) + len(plan["cascade_actions"])
        if count > CONFIRM_OVER and not confirm(count, plan["primary_deletes"]):
            note(args, "vesk: nothing changed")
            return 1
    emit(target.execute(sql))
    if isinstance(_native.parse_query(sql), (_native.UpdateQuery, _native.DeleteQuery)):
        report_left_out(target)  # what the change could not match, rather than a silent "UPDATE 0"
    return 0


def cmd_exec(args):
    target = Target(args.db, args.timeout, args.cache_dir)
    if is_select(args.sql):
        show(target, args.sql, args.format or default_format())
        return 0
    return run_change(target, args.sql, args, sys.stdin.isatty())


# --- check -----------------------------------------------------------------------------------------------


def display_path(root, file):
    path = os.path.normpath(os.path.join(root, file))
    rel = os.path.relpath(path)
    return rel if not rel.startswith("..") else path


def containing_table(path):
    """The table folder holding a record or schema file (at any depth below it), and the database folder
    around it (or None)."""
    folder = os.path.dirname(os.path.abspath(path))
    while not os.path.isfile(os.path.join(folder, SCHEMA_FILE)):
        parent = os.path.dirname(folder)
        if parent == folder:
            return None, None
        folder = parent
    parent = os.path.dirname(folder)
    if os.path.isfile(os.path.join(parent, SCHEMA_FILE)) and folder_kind(parent) == "database":
        return folder, parent
    if folder_kind(folder) == "database":
        return None, folder  # the database's own config file, or a file in no table of it
    return folder, None


IGNORED_FOLDERS = ("node_modules",)


def unread_reason(table_dir, path):
    """Why the table in `table_dir` does not read the Markdown file `path` below it, or None when it does."""
    rel = os.path.relpath(os.path.abspath(path), table_dir)
    parts = rel.split(os.sep)
    if len(parts) == 1:
        return None
    folders = parts[:-1]
    if any(p.startswith(".") or p in IGNORED_FOLDERS for p in folders):
        return "it lies in a folder no table reads (hidden folders and node_modules are never read)"
    front = _native.parse_file(os.path.join(table_dir, SCHEMA_FILE)).get("raw_frontmatter")
    if isinstance(front, dict) and front.get("recursive") is True:
        return None
    schema = display_path(table_dir, SCHEMA_FILE)
    return f"it lies in a subfolder; 'recursive: true' in {schema} makes the table read subfolders"


def findings_for_paths(paths):
    """(root, finding) pairs for the given folders and files: a folder is checked whole; a file gets the
    findings about it from its database (or table), and a schema file those of its whole table."""
    out = []
    checked = {}

    def findings_of(root):
        if root not in checked:
            with Progress(f"checking {root}"):
                checked[root] = _native.NativeDatabase.findings_of(root)
        return checked[root]

    for path in paths:
        if not os.path.exists(path):
            raise UserError(f"no such file or folder: {path}")
        if os.path.isdir(path):
            folder_kind(path)
            out += [(path, f) for f in findings_of(path)]
            continue
        table_dir, db_dir = containing_table(path)
        if table_dir is None and db_dir is None:
            continue  # not part of a vesk folder: nothing to check
        root = db_dir or table_dir
        target = os.path.abspath(path)
        reason = None
        if table_dir is not None and path.endswith(".md") and os.path.basename(path) != SCHEMA_FILE:
            reason = unread_reason(table_dir, path)
        if reason:
            # A check that passed a file it never read would let a hook wave it through.
            out.append((os.getcwd(), {"table": None, "file": target, "line": None, "field": None,
                                      "code": "not-read", "severity": "error",
                                      "message": f"not read by any table: {reason}"}))
            continue
        whole_table = os.path.basename(path) == SCHEMA_FILE and table_dir is not None
        for f in findings_of(root):
            where = os.path.abspath(os.path.join(root, f["file"]))
            if where == target or (whole_table and os.path.dirname(where) == table_dir):
                out.append((root, f))
    seen = set()
    unique = []
    for root, f in out:
        key = (os.path.abspath(os.path.join(root, f["file"])), f["line"], f["code"], f["message"])
        if key not in seen:
            seen.add(key)
            unique.append((root, f))
    return unique


def cmd_check(args):
    if args.paths:
        pairs = findings_for_paths(args.paths)
    else:
        folder_kind(args.db)
        with Progress(f"checking {args.db}"):
            pairs = [(args.db, f) for f in _native.NativeDatabase.findings_of(args.db)]
    if args.format == "json":
        items = []
        for root, f in pairs:
            item = dict(f)
            item["file"] = display_path(root, f["file"])
            items.append(item)
        print(json.dumps(items, indent=2, ensure_ascii=False))
    else:
        for root, f in pairs:
            where = display_path(root, f["file"]) + (f":{f['line']}" if f["line"] is not None else "")
            print(f"{where}: {f['code']}: {f['message']}")
        if pairs:
            files = len({display_path(root, f["file"]) for root, f in pairs})
            note(args, f"{len(pairs)} finding(s) in {files} file(s)")
    return 1 if pairs else 0


# --- schema, tables, init --------------------------------------------------------------------------------


def cmd_tables(args):
    target = Target(args.db, args.timeout, args.cache_dir)
    for name in target.table_names():
        print(name)
    if target.is_db:
        for name in target.handle.view_names:
            print(f"{name} (view)")
    return 0


def schema_settings(folder):
    """The settings of a table's _vesk.md beyond its fields and sections, read as the engine reads them (a
    value of the wrong kind counts as the default)."""
    front = _native.parse_file(os.path.join(folder, SCHEMA_FILE)).get("raw_frontmatter")
    front = front if isinstance(front, dict) else {}

    def flag(mapping, key, default):
        value = mapping.get(key) if isinstance(mapping, dict) else None
        return value if isinstance(value, bool) else default

    intro = front.get("intro")
    return {
        "h1_column": flag(front.get("h1"), "column", False),
        "intro": intro if isinstance(intro, str) and intro else None,
        "write": "preserve" if front.get("write") == "preserve" else "layout",
        "recursive": flag(front, "recursive", False),
        "rules": {"require_frontmatter": flag(front.get("rules"), "require_frontmatter", True),
                  "note_app_lists": flag(front.get("rules"), "note_app_lists", False)},
    }


def table_schema(table):
    """A table's schema as data: the engine's schema_data with the settings it leaves out."""
    data = table.schema_data()
    settings = schema_settings(table.path)
    data["rules"].update(settings.pop("rules"))
    data.update(settings)
    return data


def schema_text(data):
    h1 = "required" if data["h1_required"] else "optional"
    if data["h1_column"]:
        h1 += ", shown as column h1"
    lines = [f"table {data['table']}  (primary key {data['primary_key']}, H1 {h1})"]
    fields = data["frontmatter"]
    if fields:
        lines.append("frontmatter:")
        width = max(display_width(n) for n in fields)
        for name, d in fields.items():
            parts = [pad_cells(name, width), d["type"].ljust(8)]
            if d["required"]:
                parts.append("required")
            if d.get("enum") is not None:
                parts.append("one of: " + ", ".join(d["enum"]))
            lines.append("  " + "  ".join(parts).rstrip())
    sections = data["sections"]
    if sections:
        lines.append("sections:")
        width = max(display_width(n) for n in sections)
        for name, d in sections.items():
            lines.append(("  " + pad_cells(name, width) + "  " + d["type"] +
                          ("  required" if d["required"] else "")).rstrip())
    if data["intro"]:
        lines.append(f"intro: {data['intro']}  (the text between the title and the first section)")
    if data["recursive"]:
        lines.append("recursive: true  (records in subfolders are read too)")
    how = ("updates edit only the lines they change" if data["write"] == "preserve"
           else "updates write the frontmatter anew")
    lines.append(f"write: {data['write']}  ({how})")
    rules = [k for k, v in data["rules"].items() if v]
    lines.append("rules: " + (", ".join(rules) if rules else "none"))
    return "\n".join(lines)


def cmd_schema(args):
    target = Target(args.db, args.timeout, args.cache_dir)
    names = [args.table] if args.table or not target.is_db else target.table_names()
    data = [table_schema(target.table(n if target.is_db else args.table)) for n in names]
    if args.format == "json":
        print(json.dumps(data if len(data) > 1 else data[0], indent=2, ensure_ascii=False))
    else:
        print("\n\n".join(schema_text(d) for d in data))
    return 0


INIT_TEMPLATE = """---
# The schema of the table "{name}": every record file (*.md) in this folder is checked against it.
# `vesk check` lists what does not match; `vesk schema {name}` shows it.
type: schema
table: {table}
# primary_key: path          # the column that names a record (default: its file name)
frontmatter:
  # One entry per field. type: string, int, float, bool, date, datetime, string[] or dict.
  status:
    type: string
    required: true
    enum: [draft, done]      # the allowed values (leave out to allow any)
  tags:
    type: string[]
  due:
    type: date               # YYYY-MM-DD
sections:
  # One entry per "## Heading" a record may hold; every section is also a column.
  Notes:
    required: false
h1:
  required: true             # every record has one "# Title" line
  column: true               # ... and rows show it as the column h1
intro: body                  # text between the title and the first "## " section is the column body
write: preserve              # updates change only the lines they must: comments, order and quoting stay
rules:
  reject_unknown_frontmatter: true   # a field not declared above is a finding
  reject_unknown_sections: true      # so is a section not declared above
  reject_duplicate_sections: true
  normalize_numbered_headings: false # true reads "## 1. Notes" as "Notes"
  note_app_lists: true               # "tags: meeting" is a one-item list, "tags: ''" an empty one
---
# {name}

Records of this table are the other .md files of this folder, for example:

    ---
    status: draft
    tags: [example]
    ---
    # A first record

    ## Notes

    Free text.
"""


# Characters a bare YAML value cannot hold as they are: control characters, line and paragraph separators,
# byte-order marks and the two non-characters.
YAML_SPECIAL = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\ufeff\ufffe\uffff]")
YAML_NULLS = ("null", "Null", "NULL", "~")


def bare_value(text):
    """What `text` written bare after "k: " reads back as: (True, value) for one scalar, else (False, None)."""
    if YAML_SPECIAL.search(text):
        return False, None
    import tempfile  # only here: it costs a tenth of the command's start

    with tempfile.TemporaryDirectory() as tmp:
        probe = os.path.join(tmp, "probe.md")
        with open(probe, "w", encoding="utf-8") as f:
            f.write(f"---\nk: {text}\n---\n")
        parsed = _native.parse_file(probe)
    front = parsed["raw_frontmatter"]
    if parsed["parse_errors"] or not isinstance(front, dict) or list(front) != ["k"]:
        return False, None
    return True, front["k"]


def stays_bare(text):
    """Whether `text` written bare stays one scalar: a string reading as exactly itself, or a number, bool or
    null that hides no comment (the rule the engine writes table names into the config by)."""
    ok, value = bare_value(text)
    if not ok:
        return False
    if isinstance(value, str):
        return value == text
    if value is None:
        return text in YAML_NULLS
    return isinstance(value, (bool, int, float)) and "#" not in text


def check_table_name(name):
    """The rule a table rename holds a new name to: one folder name that reads back as itself in the
    database config ("from: NAME.column")."""
    if not name or name in (".", "..") or "/" in name or "\\" in name or "\0" in name:
        raise UserError(f"invalid table name '{name}': a table is one folder name")
    if "." in name or YAML_SPECIAL.search(name) or not stays_bare(name) or not stays_bare(name + ".x"):
        raise UserError(
            f"invalid table name {name!r}: a table name cannot hold '.', a line break or other control "
            "character, or text that reads back otherwise in the database config"
        )


def schema_table_value(name):
    """The name as the schema's `table:` value: bare when it reads back as that string, else quoted (a
    JSON string is a YAML double-quoted one)."""
    return name if bare_value(name) == (True, name) else json.dumps(name, ensure_ascii=False)


def cmd_init(args):
    name = args.table
    check_table_name(name)
    base = args.db
    if not os.path.isdir(base):
        raise UserError(f"no such folder: {base}")
    if os.path.isfile(os.path.join(base, SCHEMA_FILE)) and folder_kind(base) == "table":
        raise UserError(f"{base} is itself a table folder; run init in its database folder")
    folder = os.path.normpath(os.path.join(base, name))
    schema = os.path.join(folder, SCHEMA_FILE)
    if args.write and not args.infer:
        raise UserError("--write goes with --infer (init without it always writes the template)")
    if args.infer:
        if not os.path.isdir(folder):
            raise UserError(f"no such folder: {folder}; --infer reads the records already there")
        text = infer_schema(folder, name)
        if not args.write:
            emit(text)
            note(args, f"inferred from {folder}; 'vesk init --infer {name} --write' writes it to {schema}")
            return 0
    else:
        text = INIT_TEMPLATE.format(name=name, table=schema_table_value(name))
    if os.path.exists(schema) and not args.force:
        raise UserError(f"{schema} already exists; nothing changed (--force replaces it)")
    os.makedirs(folder, exist_ok=True)
    _native.atomic_write(schema, text)
    note(args, f"created {schema}")
    if args.infer:
        left = _native.NativeDatabase.findings_of(folder)
        if left:
            note(args, f"{len(left)} finding(s) remain that no schema can fix; 'vesk check {folder}' lists them")
    return 0


# --- schema inference ------------------------------------------------------------------------------------

# A text field with at most this many distinct values, each seen at least twice on average, gets an enum.
ENUM_MAX_VALUES = 6
DATE_RE = re.compile(r"\d{4}-\d{1,2}-\d{1,2}")
DATETIME_RE = re.compile(r"\d{4}-\d{1,2}-\d{1,2}[T ]\d{1,2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})?")
PLAIN_KEY = re.compile(r"[A-Za-z_][A-Za-z0-9_-]*")
YAML_WORDS = {"true", "false", "yes", "no", "on", "off", "null", "y", "n", "~"}


def record_paths(folder):
    """The Markdown files a table in `folder` would read with `recursive: true`, in name order."""
    out = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d not in IGNORED_FOLDERS)
        for f in files:
            if f.endswith(".md") and not (root == folder and f == SCHEMA_FILE):
                out.append(os.path.join(root, f))
    return sorted(out)


def value_kind(value):
    """The field type one YAML value fits, as the validator judges it."""
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        return "int"
    if isinstance(value, float):
        return "float"
    if isinstance(value, str):
        if DATE_RE.fullmatch(value):
            return "date"
        if DATETIME_RE.fullmatch(value):
            return "datetime"
        return "string"
    if isinstance(value, list):
        scalar = all(isinstance(v, (str, int, float, bool)) for v in value)
        return "list" if scalar else "other"
    if isinstance(value, dict):
        return "dict"
    return "other"


def field_type(kinds):
    """The one declared type every kind seen fits (under the note-app list rule), or None."""
    if kinds <= {"int"}:
        return "int"
    if kinds <= {"int", "float"}:
        return "float"
    if kinds <= {"bool", "date", "datetime", "string", "int", "float", "list"} and "list" in kinds:
        return "string[]"
    for single in ("bool", "date", "datetime", "dict"):
        if kinds == {single}:
            return single
    if kinds <= {"string", "date", "datetime"}:
        return "string"
    return None


def yaml_key(name):
    return name if PLAIN_KEY.fullmatch(name) and name.lower() not in YAML_WORDS else json.dumps(name)


def infer_schema(folder, table):
    """A schema under which every record in `folder` reads without a finding, as far as a schema can say."""
    paths = record_paths(folder)
    if not paths:
        raise UserError(f"{folder} holds no .md files to infer a schema from")
    keys, sections = {}, {}
    with_h1 = without_front = duplicates = 0
    for path in paths:
        parsed = _native.parse_file(path, relative_to=folder)
        errors = parsed["parse_errors"]
        if errors and all(e.startswith("No frontmatter found") for e in errors):
            without_front += 1
        front = parsed["raw_frontmatter"] if isinstance(parsed["raw_frontmatter"], dict) else {}
        for key, value in front.items():
            if isinstance(key, str):
                info = keys.setdefault(key, {"files": 0, "kinds": set(), "texts": []})
                info["files"] += 1
                if value is not None:
                    info["kinds"].add(value_kind(value))
                    if isinstance(value, str):
                        info["texts"].append(value)
        with_h1 += parsed["h1"] is not None
        names = [sec["normalized_heading"] for sec in parsed["sections"]]
        duplicates += len(names) != len(set(names))
        for sec in dict.fromkeys(names):  # first appearance, once per file
            sections[sec] = sections.get(sec, 0) + 1
    total = len(paths)
    lines = ["---", f"# The schema of the table \"{table}\", inferred from its {total} record file(s).",
             "type: schema", f"table: {yaml_key(table)}", "frontmatter:"]
    undeclared = False
    for key, info in keys.items():
        kinds = info["kinds"]
        if key in ("created", "modified") and kinds <= {"date", "datetime"}:
            continue  # stamps read as dates or datetimes undeclared
        ftype = field_type(kinds) if kinds else "string"
        if ftype is None:
            undeclared = True  # no one type fits every value: left undeclared, and unknown keys allowed
            continue
        lines.append(f"  {yaml_key(key)}:")
        lines.append(f"    type: {ftype}")
        if info["files"] == total:
            lines.append("    required: true")
        distinct = sorted(set(info["texts"]))
        if (ftype == "string" and distinct and len(info["texts"]) == info["files"]
                and len(distinct) <= ENUM_MAX_VALUES and len(info["texts"]) >= 2 * len(distinct)):
            lines.append(f"    enum: [{', '.join(json.dumps(v, ensure_ascii=False) for v in distinct)}]")
    if lines[-1] == "frontmatter:":
        lines[-1] = "frontmatter: {}"
    lines.append("sections:" if sections else "sections: {}")
    for sec, count in sections.items():
        lines.append(f"  {yaml_key(sec)}:")
        lines.append(f"    required: {'true' if count == total else 'false'}")
    intro = "body" if "body" not in keys and "body" not in sections else "intro_text"
    lines += [
        "h1:",
        f"  required: {'true' if with_h1 == total else 'false'}",
        "  column: true",
        f"intro: {intro}",
        "write: preserve",
    ]
    if any(os.path.dirname(os.path.relpath(p, folder)) for p in paths):
        lines.append("recursive: true")
    lines += [
        "rules:",
        f"  reject_unknown_frontmatter: {'false' if undeclared else 'true'}",
        "  reject_unknown_sections: true",
        f"  reject_duplicate_sections: {'false' if duplicates else 'true'}",
        "  normalize_numbered_headings: false",
        f"  require_frontmatter: {'false' if without_front else 'true'}",
        "  note_app_lists: true",
        "---",
        f"# {table}",
        "",
    ]
    return "\n".join(lines)


# --- checksums, stamp, recover ---------------------------------------------------------------------------


def selected_folders(target, table):
    if table is None:
        return target.table_folders()
    return [target.table(table).path]


def cmd_checksums(args):
    target = Target(args.db, args.timeout, args.cache_dir)
    folders = selected_folders(target, args.table)
    if not args.verify:
        for folder in folders:
            with Progress(f"hashing {folder}"):
                n = _native.regenerate_checksums(folder)
            note(args, f"{display_path(folder, '')}: {n} file(s) hashed")
        return 0
    changed = 0
    for folder in folders:
        if not os.path.isfile(os.path.join(folder, "_checksums.json")):
            note(args, f"{display_path(folder, '')}: no _checksums.json yet ('vesk checksums' writes it)")
            continue
        with Progress(f"verifying {folder}"):
            rows, _ = _native.NativeTable(folder).load()
        for row in rows:
            if row.get("_modified_externally"):
                changed += 1
                print(display_path(folder, row["path"]))
    return 1 if changed else 0


def cmd_stamp(args):
    for path in args.files:
        if not os.path.isfile(path):
            raise UserError(f"no such file: {path}")
        result = _native.stamp_file(path)
        if result["created_set"]:
            what = "created and modified set"
        elif result["modified_updated"]:
            what = "modified set"
        else:
            what = "no frontmatter block, left as it is"
        note(args, f"{path}: {what}")
    return 0


def cmd_recover(args):
    target = Target(args.db, args.timeout)  # opens no table, so every journal is still there to replay here
    recovered = 0
    # A table rename cut short is undone first, as opening the database does: it names the table folders.
    if target.is_db and _native.recover_journal(target.path):
        recovered += 1
        print(f"{display_path(target.path, '')}: unfinished table rename undone")
    for folder in target.table_folders():
        if _native.recover_journal(folder):
            recovered += 1
            print(f"{display_path(folder, '')}: unfinished change undone")
    note(args, f"{recovered} folder(s) recovered" if recovered else "nothing to recover")
    return 0


# --- export ----------------------------------------------------------------------------------------------


def export_sql(args, target):
    if args.query and args.table:
        raise UserError("give a TABLE or --query, not both")
    if args.query:
        if not is_select(args.query):
            raise UserError("--query takes a SELECT statement")
        return args.query
    if not args.table and target.is_db:
        raise UserError("name a TABLE or give --query SQL ('vesk tables' lists the tables)")
    return f"SELECT * FROM {target.table(args.table).name}"


def arrow_table(rows, columns):
    try:
        import pyarrow as pa  # type: ignore[import]
    except ImportError:
        raise UserError("Parquet export needs pyarrow: pip install 'vesk[arrow]'") from None
    arrays = []
    for c in columns:
        values = [r.get(c) for r in rows]
        try:
            arrays.append(pa.array(values))
        except (pa.ArrowInvalid, pa.ArrowTypeError):
            # Mixed kinds in one column: kept as their JSON text rather than lost.
            arrays.append(pa.array([None if v is None else json.dumps(v, default=str) for v in values]))
    return pa.Table.from_arrays(arrays, names=list(columns))


def exported_rows(text, fmt):
    """The rows in an export's text: a CSV value may span lines, so records are counted, not lines."""
    if fmt == "csv":
        return max(0, sum(1 for _ in csv.reader(io.StringIO(text))) - 1)
    return sum(1 for line in text.splitlines() if line.strip())


def cmd_export(args):
    target = Target(args.db, args.timeout, args.cache_dir)
    sql = export_sql(args, target)
    if args.format == "parquet":
        if args.output == "-":
            raise UserError("Parquet export needs a file: -o FILE")
        rows, columns = target.query_rows(sql)
        report_left_out(target)
        table = arrow_table(rows, columns)
        import pyarrow.parquet as pq  # type: ignore[import]

        pq.write_table(table, args.output)
        count = len(rows)
    else:
        text = render(target, sql, args.format)
        count = exported_rows(text, args.format)
        if args.output == "-":
            emit(text)
        else:
            with open(args.output, "w", encoding="utf-8", newline="") as f:
                f.write(text)
    if args.output != "-":
        note(args, f"exported {count} row(s) to {args.output}")
    return 0


# --- shell, completion, manual ---------------------------------------------------------------------------


def cmd_shell(args):
    from vesk.shell import run_shell

    return run_shell(args)


def cmd_completion(args):
    from vesk.manual import completion_script

    emit(completion_script(build_parser(), args.shell))
    return 0


def cmd_manpage(args):
    from vesk.manual import man_page

    emit(man_page(build_parser(), package_version()))
    return 0


# --- colour and error reports ----------------------------------------------------------------------------


class Style:
    """ANSI styles for one output stream: on at a terminal unless NO_COLOR is set (or --color says)."""

    def __init__(self, stream, mode="auto"):
        if mode == "auto":
            self.on = (hasattr(stream, "isatty") and stream.isatty() and not os.environ.get("NO_COLOR")
                       and os.environ.get("TERM") != "dumb")
        else:
            self.on = mode == "always"

    def _wrap(self, code, text):
        return f"\033[{code}m{text}\033[0m" if self.on and text else text

    def bold(self, text):
        return self._wrap("1", text)

    def dim(self, text):
        return self._wrap("2", text)

    def red(self, text):
        return self._wrap("1;31", text)

    def yellow(self, text):
        return self._wrap("33", text)


STYLE = {"out": Style(sys.stdout), "err": Style(sys.stderr)}


def set_colour(mode):
    STYLE["out"] = Style(sys.stdout, mode)
    STYLE["err"] = Style(sys.stderr, mode)


def styled_table(text, style):
    """The engine's table with its header in bold and the rule under it dimmed."""
    if not style.on or text == "No results.":
        return text
    lines = text.split("\n", 2)
    if len(lines) < 2:
        return text
    return "\n".join([style.bold(lines[0]), style.dim(lines[1])] + lines[2:])


def message_of(error):
    if isinstance(error, OSError) and error.strerror and error.filename:
        return f"{error.filename}: {error.strerror}"
    return str(error)


def caret_under(sql, offset):
    """The line of `sql` a parse error points into, and a caret under the place."""
    if not isinstance(sql, str) or not isinstance(offset, int) or offset < 0:
        return None
    offset = min(offset, len(sql))
    start = sql.rfind("\n", 0, offset) + 1
    end = sql.find("\n", offset)
    line = sql[start:] if end < 0 else sql[start:end]
    return f"  {line}\n  {' ' * display_width(sql[start:offset])}^"


def display_width(text):
    """Terminal cells `text` takes: wide and fullwidth characters two, combining and format marks none."""
    import unicodedata

    cells = 0
    for ch in text:
        if ch.isascii():
            cells += 1
        elif unicodedata.combining(ch) or unicodedata.category(ch) in ("Mn", "Me", "Cf"):
            continue
        else:
            cells += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return cells


def pad_cells(text, width):
    """`text` padded with spaces to `width` terminal cells."""
    return text + " " * max(0, width - display_width(text))


UNKNOWN_COLUMN = re.compile(r"Unknown column '([^']*)'")
QUOTED_TEXT = re.compile(r"'(?:[^']|'')*'")


def hint_for(message, sql):
    """A second line for the classic slips of people coming from other SQL tools, or None."""
    if not isinstance(sql, str):
        return None
    m = UNKNOWN_COLUMN.search(message)
    if m and f'"{m.group(1)}"' in sql:
        text = m.group(1).replace("'", "''")
        return f"text takes single quotes: '{text}' (double quotes name a column)"
    if "parse error" in message.lower() and "==" in QUOTED_TEXT.sub("''", sql):
        return "SQL compares with a single '=', not '=='"
    return None


def report_error(error, sql=None, prefix="vesk: error: ", stream=None):
    """An error as people read it: the message, a caret under the place a statement stopped being read,
    and a hint for a classic slip."""
    stream = stream or sys.stderr
    style = STYLE["err"] if stream is sys.stderr else Style(stream, "never")
    sys.stdout.flush()
    message = message_of(error)
    print(style.red(prefix) + message, file=stream)
    caret = caret_under(sql, getattr(error, "offset", None))
    if caret:
        line, mark = caret.split("\n")
        print(line + "\n" + mark[:-1] + style.red("^"), file=stream)
    hint = hint_for(message, sql)
    if hint:
        print(style.yellow("hint: ") + hint, file=stream)


# --- arguments -------------------------------------------------------------------------------------------

# The options every command takes, before or after its name (`vesk -f json query ...` is `vesk query -f json
# ...`): defined here once, added to the main parser and to every command's parser with no default, so that
# a value given on either side survives; finish_args fills in the defaults.
GLOBAL_OPTIONS = [
    (("--db",), {"metavar": "PATH", "help": "the database or table folder to work on (default: the current "
                                              "folder)"}),
    (("-q", "--quiet"), {"action": "store_true", "help": "no progress, counts or summaries on stderr"}),
    (("--color",), {"choices": ("auto", "always", "never"),
                    "help": "colour the output: auto (at a terminal, unless NO_COLOR is set), always, never"}),
    (("--timeout",), {"metavar": "SECONDS", "type": float,
                      "help": "give up waiting for a table another process is writing after SECONDS (default: "
                              "wait as long as it takes; Ctrl-C ends any wait)"}),
    (("--cache-dir",), {"metavar": "DIR",
                        "help": "keep what was read from the records in DIR, so that the next run parses only the "
                                "files changed since (default: $VESK_CACHE_DIR, else ~/.cache/vesk)"}),
    (("--no-cache",), {"dest": "cache_dir", "action": "store_const", "const": "",
                       "help": "keep nothing between runs (the same as VESK_CACHE_DIR='')"}),
]
GLOBAL_DEFAULTS = {"db": ".", "quiet": False, "color": "auto", "timeout": None, "cache_dir": None}

# The formats each command writes (-f/--format) and its default; None: table at a terminal, else csv.
COMMAND_FORMATS = {
    "query": (FORMATS, None),
    "exec": (FORMATS, None),
    "shell": (FORMATS, None),
    "check": (("text", "json"), "text"),
    "schema": (("text", "json"), "text"),
    "export": (("csv", "jsonl", "parquet"), "csv"),
}

SHELLS = ("bash", "zsh", "fish")

MAIN_EPILOG = """\
Options may come before or after COMMAND: 'vesk -f json --db notes query SQL' is
'vesk query SQL --db notes -f json'. 'vesk COMMAND --help' shows a command's options
with examples; 'vesk manpage | man -l -' reads the whole manual.

examples:
  vesk query "SELECT path, status FROM notes WHERE status = 'draft'"
  vesk --db kb exec "UPDATE notes SET status = 'done' WHERE path = 'todo.md'"
  vesk check

Exit codes: 0 success, 1 findings (or a declined change), 2 a usage or I/O error.
SQL text takes single quotes ('done'); double quotes name a column ("due date")."""


class Parser(argparse.ArgumentParser):
    """Usage mistakes end as one line, like every other error."""

    def error(self, message):
        hint = f" (see '{self.prog} --help')"
        print(f"vesk: error: {message}{hint}", file=sys.stderr)
        sys.exit(2)


def add_global_options(parser):
    for flags, kwargs in GLOBAL_OPTIONS:
        parser.add_argument(*flags, default=argparse.SUPPRESS, **kwargs)


def build_parser():
    formatter = argparse.RawDescriptionHelpFormatter
    p = Parser(prog="vesk", description="Query, change and check a database of Markdown files: every record is "
               "one\n.md file, every table a folder with a _vesk.md schema.", epilog=MAIN_EPILOG,
               formatter_class=formatter)
    add_global_options(p)
    p.add_argument("-f", "--format", default=argparse.SUPPRESS, metavar="FORMAT",
                   help="output format (each command's --help lists the ones it writes)")
    p.add_argument("--version", action=VersionAction, nargs=0, help="show the version and exit")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True

    def add(name, func, help_text, examples, format_help=None):
        lines = "\n".join(f"  {e}" for e in examples)
        sp = sub.add_parser(name, help=help_text, description=help_text[0].upper() + help_text[1:] + ".",
                            epilog=f"examples:\n{lines}", formatter_class=formatter)
        sp.set_defaults(func=func)
        add_global_options(sp)
        if name in COMMAND_FORMATS:
            choices, default = COMMAND_FORMATS[name]
            sp.add_argument("-f", "--format", choices=choices, default=argparse.SUPPRESS,
                            help=format_help or f"output format (default: {default})")
        return sp

    auto_format = "output format (default: table at a terminal, csv otherwise)"
    q = add("query", cmd_query, "run a SELECT and print its rows", [
        "vesk query \"SELECT path, status FROM notes WHERE status = 'draft' ORDER BY path\"",
        "vesk -f json --db kb query \"SELECT name, COUNT(*) AS n FROM projects GROUP BY name\"",
    ], auto_format)
    q.add_argument("sql", metavar="SQL", help="one SELECT statement; quote it for the shell")

    e = add("exec", cmd_exec, "run any statement (INSERT, UPDATE, DELETE, ALTER, CREATE VIEW, ...)", [
        "vesk exec \"UPDATE notes SET status = 'done' WHERE path = 'todo.md'\"",
        "vesk exec --dry-run \"DELETE FROM projects WHERE name = 'Home' CASCADE\"",
    ], "output format of a SELECT (default: table at a terminal, csv otherwise)")
    e.add_argument("sql", metavar="SQL", help="one statement; quote it for the shell")
    e.add_argument("--dry-run", action="store_true",
                   help="show the records an UPDATE or DELETE would change (with CASCADE: the whole plan)")
    e.add_argument("-y", "--yes", action="store_true", help="change many records without asking")

    c = add("check", cmd_check, "list the findings of the database, a table, or the given files", [
        "vesk check",
        "vesk check --format json notes/todo.md notes/_vesk.md",
    ])
    c.add_argument("paths", nargs="*", metavar="PATH",
                   help="folders or files to check (default: all of --db); files outside a vesk folder are "
                        "passed over")

    s = add("schema", cmd_schema, "show a table's fields, types, sections and settings", [
        "vesk schema notes",
        "vesk --db kb/notes schema -f json",
    ])
    s.add_argument("table", nargs="?", metavar="TABLE", help="the table to show (default: every table)")

    add("tables", cmd_tables, "list the tables (and views)", ["vesk tables", "vesk --db kb tables"])

    i = add("init", cmd_init, "create a table folder with a commented _vesk.md (or one inferred from its files)", [
        "vesk init books",
        "vesk init --infer notes --write",
    ])
    i.add_argument("table", metavar="NAME", help="the new table's name, which is also its folder's name")
    i.add_argument("--infer", action="store_true",
                   help="print a schema inferred from the .md files already in the folder")
    i.add_argument("--write", action="store_true", help="with --infer: write the inferred schema")
    i.add_argument("--force", action="store_true", help="replace an existing _vesk.md")

    k = add("checksums", cmd_checksums, "write _checksums.json for every table (or list hand-edited records)", [
        "vesk checksums",
        "vesk checksums --verify notes",
    ])
    k.add_argument("table", nargs="?", metavar="TABLE", help="one table (default: every table)")
    k.add_argument("--verify", action="store_true",
                   help="list records changed outside vesk since the checksums were written")

    st = add("stamp", cmd_stamp, "set 'created' (when missing) and 'modified' in record files", [
        "vesk stamp notes/todo.md",
        "git diff --name-only -- '*.md' | xargs vesk stamp",
    ])
    st.add_argument("files", nargs="+", metavar="FILE", help="record files to stamp")

    add("recover", cmd_recover, "undo an unfinished change left by a crash", [
        "vesk recover",
        "vesk --db kb/notes recover",
    ])

    x = add("export", cmd_export, "write a table or a query's rows to a file", [
        "vesk export notes -o notes.csv",
        "vesk export --query \"SELECT path, rating FROM notes\" -f parquet -o notes.parquet",
    ], "output format (default: csv; parquet needs pyarrow: pip install 'vesk[arrow]')")
    x.add_argument("table", nargs="?", metavar="TABLE",
                   help="the table to export (in a table folder: that table, also when left out)")
    x.add_argument("--query", metavar="SQL", help="export the rows of this SELECT instead of a table")
    x.add_argument("-o", "--output", default="-", metavar="FILE", help="the file to write ('-': stdout)")

    sh = add("shell", cmd_shell, "an interactive prompt for SQL and dot commands (.help lists them)", [
        "vesk shell",
        "vesk --db kb shell --init setup.sql < report.sql",
    ], "the starting output format, as .mode sets it (default: table at a terminal, csv otherwise)")
    sh.add_argument("--init", metavar="FILE",
                    help="run the statements and dot commands of FILE first")

    co = add("completion", cmd_completion, "print a shell completion script for bash, zsh or fish", [
        "vesk completion bash > ~/.local/share/bash-completion/completions/vesk",
        "vesk completion fish > ~/.config/fish/completions/vesk.fish",
    ])
    co.add_argument("shell", choices=SHELLS, metavar="SHELL", help="bash, zsh or fish")

    add("manpage", cmd_manpage, "print the manual page (roff)", [
        "vesk manpage | man -l -",
        "vesk manpage > ~/.local/share/man/man1/vesk.1",
    ])
    return p


def finish_args(parser, args):
    """Defaults for the options left out on both sides of the command, and the command's own check of
    -f/--format (which the main parser, not knowing the command yet, takes as any word)."""
    for name, value in GLOBAL_DEFAULTS.items():
        if not hasattr(args, name):
            setattr(args, name, value)
    given = getattr(args, "format", None)
    if args.command in COMMAND_FORMATS:
        choices, default = COMMAND_FORMATS[args.command]
        if given is not None and given not in choices:
            parser.error(f"argument -f/--format: invalid choice: '{given}' for {args.command} "
                         f"(choose from {', '.join(choices)})")
        args.format = given or default
    elif given is not None:
        parser.error(f"{args.command} takes no -f/--format")
    return args


def parse_args(argv=None):
    parser = build_parser()
    return finish_args(parser, parser.parse_args(argv))


class VersionAction(argparse.Action):
    """--version, reading the package metadata only when asked: that read costs more than a whole query of
    a small folder, and every run builds the parser."""

    def __call__(self, parser, namespace, values, option_string=None):
        print("vesk " + package_version())
        parser.exit()


def package_version():
    try:
        from importlib.metadata import version

        return version("vesk")
    except Exception:  # noqa: BLE001 - a checkout without metadata still runs
        return "unknown"


# The commands whose only outputs are stdout and stderr, which `run` ends without freeing what they loaded.
QUICK_EXIT_COMMANDS = ("query", "exec")
_ran = None  # the command main() ran last


def main(argv=None):
    global _ran
    args = parse_args(argv)
    _ran = args.command
    Progress.quiet = args.quiet
    set_colour(args.color)
    try:
        return args.func(args)
    except (UserError, ValueError, RuntimeError, OSError) as e:
        if isinstance(e, BrokenPipeError):
            return quiet_broken_pipe()
        report_error(e, getattr(args, "sql", None) or getattr(args, "query", None))
        return 2
    except KeyboardInterrupt:
        print("vesk: interrupted", file=sys.stderr)
        return 130


def quiet_broken_pipe():
    # The reader went away (`vesk query ... | head`): not an error, and no second complaint at exit.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    return 0


def run():
    """The `vesk` command: main(), then, for a query, an exit that skips freeing the rows it loaded (a fifth of
    a warm query of a large table) once stdout and stderr are flushed. Nothing else is left to write then:
    the handle holds no lock once the statement returned, and the process's end releases the rest."""
    code = main()
    code = 0 if code is None else code
    if _ran not in QUICK_EXIT_COMMANDS:
        return code
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        code = quiet_broken_pipe()
    try:
        sys.stderr.flush()
    except OSError:
        pass
    os._exit(code)


if __name__ == "__main__":
    sys.exit(run())
