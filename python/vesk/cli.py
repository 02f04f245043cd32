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
import tempfile

from vesk import _native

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

    def __init__(self, path):
        self.path = path
        self.kind = folder_kind(path)
        self._handle = None

    @property
    def is_db(self):
        return self.kind == "database"

    @property
    def handle(self):
        if self._handle is None:
            with Progress(f"opening {self.path}"):
                opener = _native.NativeDatabase if self.is_db else _native.NativeTable
                self._handle = opener(self.path)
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
        with Progress("running query"):
            return self.handle.query_text(sql, fmt)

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
    """One line on stderr per table whose records with findings the last query could not see."""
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


def default_format():
    return "table" if sys.stdout.isatty() else "csv"


# --- query and exec --------------------------------------------------------------------------------------


def is_select(sql):
    return isinstance(_native.parse_query(sql), _native.Query)


def cmd_query(args):
    target = Target(args.db)
    if not is_select(args.sql):
        raise UserError("query runs SELECT statements; use 'vesk exec' for changes")
    emit(render(target, args.sql, args.format or default_format()))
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
    return 0


def cmd_exec(args):
    target = Target(args.db)
    if is_select(args.sql):
        emit(render(target, args.sql, args.format or default_format()))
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
    target = Target(args.db)
    for name in target.table_names():
        print(name)
    if target.is_db:
        for name in target.handle.view_names:
            print(f"{name} (view)")
    return 0


def schema_text(data):
    lines = [f"table {data['table']}  (primary key {data['primary_key']}, "
             f"H1 {'required' if data['h1_required'] else 'optional'})"]
    fields = data["frontmatter"]
    if fields:
        lines.append("frontmatter:")
        width = max(len(n) for n in fields)
        for name, d in fields.items():
            parts = [name.ljust(width), d["type"].ljust(8)]
            if d["required"]:
                parts.append("required")
            if d.get("enum") is not None:
                parts.append("one of: " + ", ".join(d["enum"]))
            lines.append("  " + "  ".join(parts).rstrip())
    sections = data["sections"]
    if sections:
        lines.append("sections:")
        width = max(len(n) for n in sections)
        for name, d in sections.items():
            lines.append(("  " + name.ljust(width) + "  " + d["type"] +
                          ("  required" if d["required"] else "")).rstrip())
    rules = [k for k, v in data["rules"].items() if v]
    lines.append("rules: " + (", ".join(rules) if rules else "none"))
    return "\n".join(lines)


def cmd_schema(args):
    target = Target(args.db)
    names = [args.table] if args.table or not target.is_db else target.table_names()
    data = [target.table(n if target.is_db else args.table).schema_data() for n in names]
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
    target = Target(args.db)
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
    target = Target(args.db)  # opens no table, so every journal is still there to replay here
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


def export_sql(args):
    if args.query and args.table:
        raise UserError("give a TABLE or --query, not both")
    if args.query:
        if not is_select(args.query):
            raise UserError("--query takes a SELECT statement")
        return args.query
    if not args.table:
        raise UserError("name a TABLE or give --query SQL")
    return f"SELECT * FROM {args.table}"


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
    target = Target(args.db)
    sql = export_sql(args)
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


# --- shell -----------------------------------------------------------------------------------------------

SHELL_HELP = """Statements end with ';' and may span lines.
.tables              list tables and views
.schema [TABLE]      show a table's fields and sections
.mode [FORMAT]       show or set the output format: table, csv, json, jsonl, markdown
.help                this text
.quit                leave (or Ctrl-D)"""


def open_history():
    try:
        import readline
    except ImportError:
        return None
    path = os.environ.get("VESK_HISTORY") or os.path.join(os.path.expanduser("~"), ".vesk_history")
    try:
        readline.read_history_file(path)
    except OSError:
        pass
    return readline, path


def remember_statement(readline, lines, text):
    """One history entry for a statement typed over several lines, so that Up brings all of it back."""
    end = readline.get_current_history_length()
    for index in range(end - 1, max(end - lines, 0) - 1, -1):
        readline.remove_history_item(index)
    readline.add_history(" ".join(part.strip() for part in text.splitlines()))


def shell_command(target, line, state, args):
    parts = line.split()
    cmd = parts[0]
    if cmd in (".quit", ".exit"):
        return False
    if cmd == ".help":
        print(SHELL_HELP)
    elif cmd == ".tables":
        cmd_tables(argparse.Namespace(db=target.path, quiet=args.quiet))
    elif cmd == ".schema":
        names = parts[1:2] or (target.table_names() if target.is_db else [None])
        print("\n\n".join(schema_text(target.table(n).schema_data()) for n in names))
    elif cmd == ".mode":
        if len(parts) > 1:
            if parts[1] not in FORMATS:
                raise UserError(f"unknown mode '{parts[1]}'; one of: {', '.join(FORMATS)}")
            state["mode"] = parts[1]
        else:
            print(state["mode"])
    else:
        raise UserError(f"unknown command '{cmd}' (.help lists them)")
    return True


def run_statement(target, sql, state, args, interactive):
    if is_select(sql):
        emit(render(target, sql, state["mode"]))
    else:
        run_change(target, sql, argparse.Namespace(dry_run=False, yes=False, quiet=args.quiet), interactive)


def cmd_shell(args):
    target = Target(args.db)
    interactive = sys.stdin.isatty()
    history = open_history() if interactive else None
    state = {"mode": "table" if sys.stdout.isatty() else "csv"}
    if interactive:
        print(f"vesk shell on {target.path} ({target.kind}); .help for help, .quit to leave")
    buffer = []
    failed = False
    while True:
        prompt = ("   ...> " if buffer else "vesk> ") if interactive else ""
        try:
            line = input(prompt) if interactive else sys.stdin.readline()
        except EOFError:
            break
        except KeyboardInterrupt:
            print()
            buffer = []
            continue
        if not interactive and line == "":
            break
        line = line.rstrip("\n")
        try:
            if not buffer and line.strip().startswith("."):
                if not shell_command(target, line.strip(), state, args):
                    break
                continue
            if line.strip():
                buffer.append(line)
            text = "\n".join(buffer).strip()
            if not text.endswith(";"):
                continue
            if history and len(buffer) > 1:
                remember_statement(history[0], len(buffer), text)
            buffer = []
            sql = text.rstrip(";").strip()
            if sql:
                run_statement(target, sql, state, args, interactive)
        except (UserError, ValueError, RuntimeError, OSError) as e:
            failed = True
            print(f"Error: {message_of(e)}", file=sys.stderr)
    if buffer:
        print("Error: statement not finished with ';'", file=sys.stderr)
        failed = True
    if history:
        readline, path = history
        try:
            readline.write_history_file(path)
        except OSError:
            pass
    return 1 if failed and not interactive else 0


# --- entry -----------------------------------------------------------------------------------------------


class Parser(argparse.ArgumentParser):
    """Usage mistakes end as one line, like every other error."""

    def error(self, message):
        hint = f" (see '{self.prog} --help')"
        print(f"vesk: error: {message}{hint}", file=sys.stderr)
        sys.exit(2)


def build_parser():
    p = Parser(prog="vesk", description="Query, change and check a database of Markdown files.",
               epilog="Exit codes: 0 success, 1 findings (or a declined change), 2 a usage or I/O error. "
                      "docs/cli.md describes every command.")
    p.add_argument("--db", default=".", metavar="PATH",
                   help="the database or table folder (default: the current folder)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress, counts or summaries on stderr")
    p.add_argument("--version", action="version", version="vesk " + package_version())
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True

    def add(name, func, help_text):
        sp = sub.add_parser(name, help=help_text, description=help_text)
        sp.set_defaults(func=func)
        # Also accepted after the command, where people tend to type it.
        sp.add_argument("--db", default=argparse.SUPPRESS, metavar="PATH", help="as before the command")
        return sp

    q = add("query", cmd_query, "run a SELECT and print its rows")
    q.add_argument("sql")
    q.add_argument("-f", "--format", choices=FORMATS,
                   help="output format (default: table on a terminal, csv otherwise)")

    e = add("exec", cmd_exec, "run any statement (INSERT, UPDATE, DELETE, ALTER, CREATE VIEW, ...)")
    e.add_argument("sql")
    e.add_argument("--dry-run", action="store_true",
                   help="show the records an UPDATE or DELETE would change (with CASCADE: the whole plan)")
    e.add_argument("-y", "--yes", action="store_true", help="change many records without asking")
    e.add_argument("-f", "--format", choices=FORMATS, help="output format of a SELECT")

    c = add("check", cmd_check, "list the findings of the database, a table, or the given files")
    c.add_argument("paths", nargs="*", metavar="PATHS")
    c.add_argument("-f", "--format", choices=("text", "json"), default="text")

    s = add("schema", cmd_schema, "show a table's fields, types and sections")
    s.add_argument("table", nargs="?")
    s.add_argument("-f", "--format", choices=("text", "json"), default="text")

    add("tables", cmd_tables, "list the tables (and views)")

    i = add("init", cmd_init, "create a table folder with a commented _vesk.md (or one inferred from its files)")
    i.add_argument("table")
    i.add_argument("--infer", action="store_true",
                   help="print a schema inferred from the .md files already in the folder")
    i.add_argument("--write", action="store_true", help="with --infer: write the inferred schema")
    i.add_argument("--force", action="store_true", help="replace an existing _vesk.md")

    k = add("checksums", cmd_checksums, "write _checksums.json for every table (or list hand-edited records)")
    k.add_argument("table", nargs="?")
    k.add_argument("--verify", action="store_true",
                   help="list records changed outside vesk since the checksums were written")

    st = add("stamp", cmd_stamp, "set 'created' (when missing) and 'modified' in record files")
    st.add_argument("files", nargs="+", metavar="FILES")

    add("recover", cmd_recover, "undo an unfinished change left by a crash")

    x = add("export", cmd_export, "write a table or a query's rows to a file")
    x.add_argument("table", nargs="?")
    x.add_argument("--query", metavar="SQL")
    x.add_argument("-f", "--format", choices=("csv", "jsonl", "parquet"), default="csv")
    x.add_argument("-o", "--output", default="-", metavar="FILE", help="the file to write ('-': stdout)")

    add("shell", cmd_shell, "an interactive prompt for SQL and dot commands")
    return p


def package_version():
    try:
        from importlib.metadata import version

        return version("vesk")
    except Exception:  # noqa: BLE001 - a checkout without metadata still runs
        return "unknown"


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
    return f"  {line}\n  {' ' * (offset - start)}^"


def main(argv=None):
    args = build_parser().parse_args(argv)
    Progress.quiet = args.quiet
    try:
        return args.func(args)
    except (UserError, ValueError, RuntimeError, OSError) as e:
        if isinstance(e, BrokenPipeError):
            return quiet_broken_pipe()
        print(f"vesk: error: {message_of(e)}", file=sys.stderr)
        caret = caret_under(getattr(args, "sql", None), getattr(e, "offset", None))
        if caret:
            print(caret, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("vesk: interrupted", file=sys.stderr)
        return 130


def quiet_broken_pipe():
    # The reader went away (`vesk query ... | head`): not an error, and no second complaint at exit.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    return 0


if __name__ == "__main__":
    sys.exit(main())
