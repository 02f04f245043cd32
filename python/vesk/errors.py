"""The exceptions vesk raises.

Every error the engine reports reaches Python as a subclass of :class:`Error`. Each class also derives from
the built-in exception that the same failure has always raised, so existing ``except ValueError`` (or
``RuntimeError``, ``FileNotFoundError``) clauses keep catching it. The message text is the engine's own.

    Error
    +-- SchemaError
    |   +-- SchemaNotFoundError     (FileNotFoundError)  no _vesk.md where a table was expected
    |   +-- SchemaInvalidError      (ValueError)         a _vesk.md that cannot be used
    +-- RecordParseError            (RuntimeError)       a record file that cannot be read as one
    +-- QueryError
    |   +-- QueryParseError         (RuntimeError)       SQL that does not parse, or parameters that do not fit it
    |   +-- QueryExecutionError     (RuntimeError)       SQL that parses but cannot run
    +-- DatabaseConfigError         (ValueError)         a database folder's configuration
    +-- JournalRecoveryError        (RuntimeError)       a journal that cannot be replayed
    +-- StorageError                (RuntimeError)       a file system operation failed
    +-- InvalidArgumentError        (ValueError)         an argument that names nothing usable
    +-- EngineError                 (RuntimeError)       any other engine failure
    +-- InterfaceError                                   misuse of a closed connection or cursor

    LeftOutWarning                  (UserWarning)        a query answered without records that have findings
"""

from __future__ import annotations

__all__ = [
    "Error",
    "SchemaError",
    "SchemaNotFoundError",
    "SchemaInvalidError",
    "RecordParseError",
    "QueryError",
    "QueryParseError",
    "QueryExecutionError",
    "DatabaseConfigError",
    "JournalRecoveryError",
    "StorageError",
    "InvalidArgumentError",
    "EngineError",
    "InterfaceError",
    "LeftOutWarning",
]


class Error(Exception):
    """Base class of every exception vesk raises for an engine failure."""


class SchemaError(Error):
    """A table's schema is missing or unusable."""


class SchemaNotFoundError(SchemaError, FileNotFoundError):
    """The folder holds no ``_vesk.md`` schema file."""


class SchemaInvalidError(SchemaError, ValueError):
    """The ``_vesk.md`` schema file cannot be used as written."""


class RecordParseError(Error, RuntimeError):
    """A record file cannot be read (not UTF-8, broken frontmatter)."""


class QueryError(Error):
    """A SQL statement failed to parse or to run."""


class QueryParseError(QueryError, RuntimeError):
    """The SQL text does not parse, or its parameters do not match its placeholders."""


class QueryExecutionError(QueryError, RuntimeError):
    """The SQL statement parsed but could not run (unknown table, refused write)."""


class DatabaseConfigError(Error, ValueError):
    """A database folder's configuration file is missing or invalid."""


class JournalRecoveryError(Error, RuntimeError):
    """A journal left by an interrupted change could not be replayed."""


class StorageError(Error, RuntimeError):
    """A file system operation failed (the message carries the system's reason)."""


class InvalidArgumentError(Error, ValueError):
    """An argument names nothing usable: a missing table, a statement of the wrong kind."""


class EngineError(Error, RuntimeError):
    """Any other engine failure."""


class InterfaceError(Error):
    """A closed connection or cursor was used, or the interface was misused."""


# The engine's error kinds, in the order of its enum; the binding raises ENGINE_ERRORS[kind].
ENGINE_ERRORS: tuple[type[Error], ...] = (
    SchemaNotFoundError,
    SchemaInvalidError,
    RecordParseError,
    QueryParseError,
    QueryExecutionError,
    DatabaseConfigError,
    JournalRecoveryError,
    EngineError,
    StorageError,
    InvalidArgumentError,
)


class LeftOutWarning(UserWarning):
    """A query left out records that have findings (``vesk check`` lists them); filter it with the
    ``warnings`` module like any other warning category."""
