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
``to_pandas()`` and ``to_arrow()`` (see ``vesk.dbapi``); ``vesk.Row`` as its ``row_factory`` names the columns
of each row; ``apilevel``, ``paramstyle``, ``threadsafety``, the type objects (``STRING``, ``NUMBER``,
``DATETIME``, ``BINARY``, ``ROWID``) and the date constructors are here too (see ``vesk.dbtypes``).

Errors: every failure raises a subclass of ``vesk.Error``, placed in the DB-API's classes by meaning
(``vesk.ProgrammingError``, ``vesk.IntegrityError``, ``vesk.OperationalError``, ...), that also derives from
the built-in exception raised before (see ``vesk.errors``).
"""

from vesk import _native
from vesk._native import *  # noqa: F401,F403
from vesk import errors
from vesk.errors import *  # noqa: F401,F403

# The DB-API (its connection and cursor, its row, type objects and constructors) is imported on first use:
# with the typing machinery it needs, it cost a quarter of the command's start, which never uses it.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from vesk.dbapi import (
        Connection as Connection,
        Cursor as Cursor,
        apilevel as apilevel,
        connect as connect,
        paramstyle as paramstyle,
        threadsafety as threadsafety,
    )
    from vesk.dbtypes import *  # noqa: F401,F403

    __version__: str

_FROM_DBAPI = ("Connection", "Cursor", "apilevel", "connect", "paramstyle", "threadsafety")
_SUBMODULES = ("cli", "dbapi", "dbtypes", "manual", "shell")


def __getattr__(name: str) -> object:
    import importlib

    if name == "__version__":
        # Read from the package metadata, which costs more than the rest of the import.
        from importlib import metadata

        try:
            value: object = metadata.version("vesk")
        except metadata.PackageNotFoundError:  # running from a source tree
            value = "0.1.0"
    elif name in _SUBMODULES:
        value = importlib.import_module(f"vesk.{name}")
    elif name in _FROM_DBAPI:
        value = getattr(importlib.import_module("vesk.dbapi"), name)
    else:
        dbtypes = importlib.import_module("vesk.dbtypes")
        if name not in dbtypes.__all__:
            raise AttributeError(f"module 'vesk' has no attribute {name!r}")
        value = getattr(dbtypes, name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    from vesk import dbtypes

    return sorted(set(globals()) | set(_FROM_DBAPI) | set(dbtypes.__all__) | {"__version__"})

# The star-export stays the native surface, in registration order; the errors, the DB-API names and __version__
# are attributes of the package.
__all__ = [
    "NativeTable", "NativeDatabase", "NativeTableTransaction", "Query", "Comparison", "BoolOp", "OrderSpec",
    "JoinInfo", "InsertQuery", "UpdateQuery", "DeleteQuery", "AlterRenameFieldQuery", "AlterDropFieldQuery",
    "AlterMergeFieldsQuery", "CreateViewQuery", "DropViewQuery", "parse_file", "normalize_heading",
    "load_schema", "validate_file", "load_table", "parse_query", "execute_query_rows", "execute_query_folder",
    "stamp_file", "atomic_write", "recover_journal", "rename_frontmatter_key_in_file",
    "drop_frontmatter_key_in_file", "rename_section_in_file", "drop_section_in_file", "merge_sections_in_file",
    "update_schema", "slugify", "regenerate_checksums",
]
