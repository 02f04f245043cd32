"""vesk: an embedded database engine whose tables are folders of Markdown files.

A table is a folder of Markdown records with a ``_vesk.md`` schema; a database is a folder of tables with a
``_vesk.md`` of type ``database``. Everything runs in the calling process.

Handles (from the extension module ``vesk._native``, re-exported here):
    NativeTable(path)            one table folder: load, insert, update, delete, validate, query, SQL
    NativeDatabase(path)         a database folder: tables, views, joins, cascading deletes, renames
    NativeTableTransaction(...)  a hand-driven journaled change (usable as a context manager)

Functions: parse_file, normalize_heading, load_schema, validate_file, load_table, parse_query,
execute_query_rows, execute_query_folder, stamp_file, atomic_write, recover_journal, the field and section
editors (rename_/drop_frontmatter_key_in_file, rename_/drop_section_in_file, merge_sections_in_file,
update_schema), slugify, regenerate_checksums.

DB-API 2.0: ``vesk.connect(path)`` returns a Connection with cursors, ``?`` and ``:name`` parameters,
``to_pandas()`` and ``to_arrow()`` (see ``vesk.dbapi``).

Errors: every engine failure raises a subclass of ``vesk.Error`` that also derives from the built-in
exception raised before (see ``vesk.errors``).
"""

from vesk import _native
from vesk._native import *  # noqa: F401,F403
from vesk import errors
# Imported as themselves so that type checkers see them exported beside the star-export of __all__.
from vesk.errors import (
    DatabaseConfigError as DatabaseConfigError,
    EngineError as EngineError,
    Error as Error,
    InterfaceError as InterfaceError,
    InvalidArgumentError as InvalidArgumentError,
    JournalRecoveryError as JournalRecoveryError,
    LeftOutWarning as LeftOutWarning,
    QueryError as QueryError,
    QueryExecutionError as QueryExecutionError,
    QueryParseError as QueryParseError,
    RecordParseError as RecordParseError,
    SchemaError as SchemaError,
    SchemaInvalidError as SchemaInvalidError,
    SchemaNotFoundError as SchemaNotFoundError,
    StorageError as StorageError,
)
from vesk.dbapi import Connection as Connection, Cursor as Cursor, connect as connect


def _version() -> str:
    from importlib import metadata

    try:
        return metadata.version("vesk")
    except metadata.PackageNotFoundError:  # running from a source tree
        return "0.1.0"


__version__ = _version()

# The star-export stays the native surface; the errors, connect and __version__ are attributes of the package.
__all__ = [name for name in vars(_native) if not name.startswith("_")]
