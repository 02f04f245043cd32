"""The exceptions vesk raises.

The classes follow the DB-API (PEP 249): ``Error`` is the base of every failure, ``DatabaseError`` of every
failure the engine reports, split by meaning into ``ProgrammingError`` (a statement or argument that cannot
work as written), ``IntegrityError`` (a write the table's rules refuse), ``OperationalError`` (the file system,
locks and journals), ``DataError`` (stored text that cannot be read as a record) and the rest. vesk's own
classes sit under them. Each also derives from the built-in exception that the same failure has always raised,
so existing ``except ValueError`` (or ``RuntimeError``, ``FileNotFoundError``) clauses keep catching it. The
message text is the engine's own.

    Warning
    Error
    +-- InterfaceError                                       misuse of a closed connection or cursor
    +-- DatabaseError
        +-- DataError
        |   +-- RecordParseError        (RuntimeError)       a record file that cannot be read as one
        +-- OperationalError
        |   +-- SchemaNotFoundError     (FileNotFoundError)  no _vesk.md where a table was expected
        |   +-- FolderNotFoundError     (FileNotFoundError)  connect() to a path that does not exist
        |   +-- NotAFolderError         (NotADirectoryError) connect() to a file
        |   +-- JournalRecoveryError    (RuntimeError)       a journal that cannot be replayed
        |   +-- StorageError            (RuntimeError)       a file system operation failed
        +-- IntegrityError
        |   +-- ConstraintError         (RuntimeError)       a record that would not validate, a name taken
        |   +-- RestrictError           (RuntimeError)       DELETE ... RESTRICT while records refer
        +-- InternalError
        +-- ProgrammingError
        |   +-- QueryError
        |   |   +-- QueryParseError     (RuntimeError)       SQL that does not parse, or parameters that do not fit it
        |   |   +-- QueryExecutionError (RuntimeError)       SQL that parses but cannot run
        |   +-- InvalidArgumentError    (ValueError)         an argument that names nothing usable
        +-- NotSupportedError                                what vesk does not do (rollback)
        +-- SchemaError
        |   +-- SchemaNotFoundError
        |   +-- SchemaInvalidError      (ValueError)         a _vesk.md that cannot be used
        +-- DatabaseConfigError         (ValueError)         a database folder's configuration
        +-- EngineError                 (RuntimeError)       any other engine failure

``ConstraintError`` is also an ``EngineError`` and ``RestrictError`` also a ``QueryExecutionError``: the classes
the same failures raised before.

    LeftOutWarning                  (UserWarning)        a query answered without records that have findings
"""

from __future__ import annotations

__all__ = [
    "Warning",
    "Error",
    "InterfaceError",
    "DatabaseError",
    "DataError",
    "OperationalError",
    "IntegrityError",
    "InternalError",
    "ProgrammingError",
    "NotSupportedError",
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
    "ConstraintError",
    "RestrictError",
    "FolderNotFoundError",
    "NotAFolderError",
    "LeftOutWarning",
]


class Warning(Exception):
    """An important warning; vesk reports findings instead and raises none of these."""


class Error(Exception):
    """Base class of every exception vesk raises for a failure."""


class InterfaceError(Error):
    """A closed connection or cursor was used, or the interface was misused."""


class DatabaseError(Error):
    """A failure the engine reports."""


class DataError(DatabaseError):
    """Stored data cannot be read as what it should be."""


class OperationalError(DatabaseError):
    """The folder, its files, its locks or its journal are not as an operation needs them."""


class IntegrityError(DatabaseError):
    """A write the table's rules refuse: a record that would not validate, a name taken, a reference kept."""


class InternalError(DatabaseError):
    """The engine found itself in a state it should never reach."""


class ProgrammingError(DatabaseError):
    """A statement or argument that cannot work as written."""


class NotSupportedError(DatabaseError):
    """The operation has no meaning for vesk (such as ``rollback`` after a statement returned)."""


class SchemaError(DatabaseError):
    """A table's schema is missing or unusable."""


class SchemaNotFoundError(SchemaError, OperationalError, FileNotFoundError):
    """The folder holds no ``_vesk.md`` schema file."""


class SchemaInvalidError(SchemaError, ValueError):
    """The ``_vesk.md`` schema file cannot be used as written."""


class RecordParseError(DataError, RuntimeError):
    """A record file cannot be read (not UTF-8, broken frontmatter)."""


class QueryError(ProgrammingError):
    """A SQL statement failed to parse or to run."""


class QueryParseError(QueryError, RuntimeError):
    """The SQL text does not parse, or its parameters do not match its placeholders."""

    # Where reading stopped, in characters from the start of the statement, when the parser knows.
    offset: int | None = None


class QueryExecutionError(QueryError, RuntimeError):
    """The SQL statement parsed but could not run (unknown table, refused write)."""


class DatabaseConfigError(DatabaseError, ValueError):
    """A database folder's configuration file is missing or invalid."""


class JournalRecoveryError(OperationalError, RuntimeError):
    """A journal left by an interrupted change could not be replayed."""


class StorageError(OperationalError, RuntimeError):
    """A file system operation failed (the message carries the system's reason)."""


class InvalidArgumentError(ProgrammingError, ValueError):
    """An argument names nothing usable: a missing table, a statement of the wrong kind."""


class EngineError(DatabaseError, RuntimeError):
    """Any other engine failure."""


class ConstraintError(EngineError, IntegrityError):
    """A write refused by the table's rules: the record would not validate, or its file name is taken."""


class RestrictError(QueryExecutionError, IntegrityError):
    """``DELETE ... RESTRICT`` refused because other records still refer to the ones it would delete."""


class FolderNotFoundError(OperationalError, FileNotFoundError):
    """``connect`` was given a path where nothing exists."""


class NotAFolderError(OperationalError, NotADirectoryError):
    """``connect`` was given a file where a database or table folder is expected."""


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

# The class for a kind when the engine marks the error as a refusal by the data's rules; the binding raises
# CONSTRAINT_ERRORS[kind] then. Each is a subclass of the kind's own class.
_CONSTRAINT_CLASSES: dict[type[Error], type[Error]] = {EngineError: ConstraintError, QueryExecutionError: RestrictError}
CONSTRAINT_ERRORS: tuple[type[Error], ...] = tuple(_CONSTRAINT_CLASSES.get(cls, cls) for cls in ENGINE_ERRORS)

class LeftOutWarning(UserWarning):
    """A query left out records that have findings (``vesk check`` lists them); filter it with the
    ``warnings`` module like any other warning category."""
