"""A DB-API 2.0 style interface (PEP 249) over a vesk database or table folder.

    >>> import vesk
    >>> with vesk.connect("kb") as conn:
    ...     cur = conn.execute("SELECT path, title FROM notes WHERE status = ?", ["open"])
    ...     for path, title in cur:
    ...         print(path, title)

Parameters are bound by the engine as literals, never spliced into the SQL text: ``?`` placeholders take a
list or tuple in order, ``:name`` placeholders take a dict. Every statement is durable when ``execute``
returns (each write is its own journaled change), so ``commit`` has nothing left to do and ``rollback`` is
not supported.
"""

from __future__ import annotations

import errno
import os
import sys
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from operator import itemgetter
from types import TracebackType
from typing import TYPE_CHECKING, Any, Union

from vesk import _native
from vesk._cache import cache_dir_problem

# The DB-API's exceptions (with vesk's own beneath them), row, type objects and constructors, as on vesk.
from vesk.dbtypes import *  # noqa: F401,F403
from vesk.dbtypes import Row, row_class, type_code
from vesk.errors import *  # noqa: F401,F403
from vesk.errors import (
    DatabaseConfigError,
    DatabaseError,
    DataError,
    Error,
    FolderNotFoundError,
    IntegrityError,
    InterfaceError,
    InternalError,
    InvalidArgumentError,
    NotAFolderError,
    NotSupportedError,
    OperationalError,
    ProgrammingError,
    LeftOutWarning,
    SchemaNotFoundError,
    Warning,
)

if TYPE_CHECKING:
    # For the type checker only, under private names; without their own types they stand for Any.
    import pandas as _pandas  # type: ignore[import]
    import pyarrow as _pyarrow  # type: ignore[import]

# The star-export: the module's own names. The exceptions, type objects and constructors are its attributes.
__all__ = [
    "apilevel",
    "threadsafety",
    "paramstyle",
    "connect",
    "Connection",
    "Cursor",
    "NotSupportedError",
    "Parameters",
    "Row",
]

apilevel = "2.0"
# Threads may share the module, not connections: a handle holds no lock of its own between calls.
threadsafety = 1
# ``:name`` (named) is accepted as well.
paramstyle = "qmark"

# What ``execute`` binds: a sequence for ``?`` placeholders, a mapping for ``:name`` ones.
Parameters = Union[Sequence[Any], Mapping[str, Any]]
# What a row factory is called with, beside the cursor: the row's values in column order.
Values = tuple[Any, ...]
# (name, type_code, display_size, internal_size, precision, scale, null_ok); type codes: vesk.dbtypes.
Description = tuple[tuple[str, Union[str, None], None, None, None, None, None], ...]



def connect(
    path: str | os.PathLike[str],
    timeout: float | None = None,
    *,
    cache_dir: str | os.PathLike[str] | None = None,
) -> Connection:
    """Open a connection on a database folder or on a single table folder.

    ``timeout`` bounds, in seconds, every wait for a lock another process holds (a writer of the same table);
    a wait that runs out raises ``StorageError`` (an ``OperationalError``) naming the folder. ``None`` waits as
    long as it takes; Ctrl-C ends any wait.

    ``cache_dir`` is where what was read from the records is kept between processes, so that the next
    connection parses only the files changed since: ``None`` is ``$VESK_CACHE_DIR``, else the user's cache
    folder (``~/.cache/vesk``); ``""`` keeps nothing. A cached record is used only while its file is unchanged."""
    problem = cache_dir_problem(cache_dir)
    if problem and cache_dir is not None:
        warnings.warn(f"cache_dir {os.fspath(cache_dir)!r} cannot be used ({problem}): every record is parsed at "
                      "each connection; pass a folder you can write, or cache_dir='' to keep nothing",
                      RuntimeWarning, stacklevel=2)
    return Connection(path, timeout, cache_dir=cache_dir)


def _refuse_missing_folder(path: str) -> None:
    """Says so when the path is no folder at all, rather than that it holds no ``_vesk.md``."""
    if not os.path.lexists(path):
        raise FolderNotFoundError(errno.ENOENT, "No such database or table folder", path) from None
    if not os.path.isdir(path):
        raise NotAFolderError(
            errno.ENOTDIR, "Not a folder (connect() opens a database or table folder, not a file)", path
        ) from None


def _bindable(params: Parameters | None) -> list[Any] | dict[str, Any]:
    if params is None:
        return []
    if isinstance(params, Mapping):
        return dict(params)
    if isinstance(params, (str, bytes)) or not isinstance(params, Sequence):
        raise TypeError(
            f"parameters must be a sequence (for ?) or a mapping (for :name), got {type(params).__name__}"
        )
    return list(params)


class Connection:
    """An open database or table folder. Use as a context manager to close it on exit."""

    # The exception classes are the connection's attributes too (``except conn.IntegrityError``), as in sqlite3.
    Warning = Warning
    Error = Error
    InterfaceError = InterfaceError
    DatabaseError = DatabaseError
    DataError = DataError
    OperationalError = OperationalError
    IntegrityError = IntegrityError
    InternalError = InternalError
    ProgrammingError = ProgrammingError
    NotSupportedError = NotSupportedError

    def __init__(
        self,
        path: str | os.PathLike[str],
        timeout: float | None = None,
        *,
        cache_dir: str | os.PathLike[str] | None = None,
    ) -> None:
        self.path = os.fspath(path)
        self._handle: _native.NativeDatabase | _native.NativeTable | None
        # One handle for the connection's life: what it has read stays cached between statements.
        try:
            self._handle = _native.NativeDatabase(self.path, timeout=timeout, cache_dir=cache_dir)
        except (DatabaseConfigError, InvalidArgumentError, SchemaNotFoundError) as db_error:
            try:
                self._handle = _native.NativeTable(self.path, timeout=timeout, cache_dir=cache_dir)
            except SchemaNotFoundError:
                _refuse_missing_folder(self.path)
                raise db_error from None
        self._row_factory: Callable[[Cursor, Values], Any] | None = None

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "open"
        return f"<vesk.Connection {state} {self.path!r}>"

    def __enter__(self) -> Connection:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    @property
    def row_factory(self) -> Callable[[Cursor, Values], Any] | None:
        """Called with (cursor, values tuple) for every fetched row when set, as in sqlite3; ``vesk.Row``
        (``sqlite3.Row`` stands for it) makes rows that are also named."""
        return self._row_factory

    @row_factory.setter
    def row_factory(self, factory: Callable[[Cursor, Values], Any] | None) -> None:
        sqlite3 = sys.modules.get("sqlite3")
        self._row_factory = Row if sqlite3 is not None and factory is sqlite3.Row else factory

    @property
    def closed(self) -> bool:
        """Whether ``close`` has been called."""
        return self._handle is None

    def handle(self) -> _native.NativeDatabase | _native.NativeTable:
        """The native handle: a NativeDatabase for a database folder, a NativeTable for a table folder."""
        if self._handle is None:
            raise InterfaceError("Cannot operate on a closed connection")
        return self._handle

    def close(self) -> None:
        """Close the connection; using it or its cursors afterwards raises InterfaceError."""
        self._handle = None

    def commit(self) -> None:
        """Nothing to do: every statement is durable when it returns."""
        self.handle()

    def rollback(self) -> None:
        """Not supported: a statement that returned is already durable."""
        raise NotSupportedError("vesk commits every statement when it returns; there is nothing to roll back")

    def cursor(self) -> Cursor:
        """A new cursor on this connection."""
        self.handle()
        return Cursor(self)

    def execute(self, sql: str, parameters: Parameters | None = None) -> Cursor:
        """Run one statement on a new cursor and return the cursor."""
        return self.cursor().execute(sql, parameters)

    def executemany(self, sql: str, seq_of_parameters: Iterable[Parameters]) -> Cursor:
        """Run one statement once per parameter set on a new cursor and return the cursor."""
        return self.cursor().executemany(sql, seq_of_parameters)

    execute_many = executemany

    def findings(self) -> Any:
        """What loading found wrong in the records (needs a native handle with ``findings``)."""
        handle = self.handle()
        method = getattr(handle, "findings", None)
        if method is None:
            raise NotSupportedError("this build of vesk._native has no findings()")
        return method()

    def to_arrow(self, sql: str, parameters: Parameters | None = None) -> _pyarrow.Table:
        """Run a SELECT and return its result as a pyarrow Table (needs ``vesk[arrow]``)."""
        return self.execute(sql, parameters).to_arrow()

    def to_pandas(self, sql: str, parameters: Parameters | None = None) -> _pandas.DataFrame:
        """Run a SELECT and return its result as a pandas DataFrame (needs ``vesk[pandas]``)."""
        return self.execute(sql, parameters).to_pandas()


class Cursor:
    """Runs statements and holds the rows of the last SELECT."""

    arraysize: int = 1

    def __init__(self, connection: Connection) -> None:
        self.connection = connection
        self._rows: list[dict[str, Any]] = []
        self._columns: list[str] = []
        self._row_type = row_class(())
        self._next = 0
        self._closed = False
        # None until a SELECT ran; typed as Any beside the tuples (as type stubs of sqlite3 do) so that
        # code reading it after a SELECT needs no check for None.
        self.description: Description | Any = None
        self.rowcount = -1
        # The file name of the record the last INSERT created: the record's identity.
        self.lastrowid: str | None = None
        # The engine's message for the last statement that was not a SELECT ("UPDATE 2").
        self.message: str | None = None
        # How many records the last SELECT left out because they have findings, and those findings.
        self.left_out = 0
        self.left_out_findings: list[str] = []

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"rowcount={self.rowcount}"
        return f"<vesk.Cursor {state} on {self.connection.path!r}>"

    def __enter__(self) -> Cursor:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    def _handle(self) -> _native.NativeDatabase | _native.NativeTable:
        if self._closed:
            raise InterfaceError("Cannot operate on a closed cursor")
        return self.connection.handle()

    def close(self) -> None:
        """Close the cursor; using it afterwards raises InterfaceError."""
        self._closed = True
        self._rows = []

    def execute(self, sql: str, parameters: Parameters | None = None) -> Cursor:
        """Run one statement with its parameters bound by the engine; returns the cursor."""
        handle = self._handle()
        params = _bindable(parameters)
        self._rows, self._columns, self._next = [], [], 0
        self.description, self.rowcount, self.lastrowid, self.message = None, -1, None, None
        self.left_out, self.left_out_findings = 0, []
        # The engine says what the statement was and what it did: nothing here reads the SQL text.
        outcome = handle.run(sql, params)
        if outcome["kind"] == "SELECT":
            rows, columns = outcome["rows"], outcome["columns"]
            self._rows, self._columns = rows, columns
            self._row_type = row_class(tuple(columns))
            self.description = tuple(
                (c, type_code(c, (r[c] for r in rows)), None, None, None, None, None) for c in columns
            )
            self._note_left_out(handle)
        else:
            self.message = outcome["message"]
            if outcome["kind"] == "INSERT" and outcome["paths"]:
                self.lastrowid = outcome["paths"][0]
            if outcome["kind"] in ("UPDATE", "DELETE"):
                # A change matches only the records it can read: the others are named, not skipped in silence.
                self._note_left_out(handle)
        self.rowcount = outcome["rowcount"]
        return self

    def executemany(self, sql: str, seq_of_parameters: Iterable[Parameters]) -> Cursor:
        """Run a statement that is not a SELECT once per parameter set; rowcount is the total."""
        total = 0
        for params in seq_of_parameters:
            self.execute(sql, params)
            if self.description is not None:
                raise InterfaceError("executemany() is for statements that change data, not SELECT")
            total += max(self.rowcount, 0)
        self.rowcount = total
        return self

    execute_many = executemany

    def _note_left_out(self, handle: _native.NativeDatabase | _native.NativeTable) -> None:
        tables = handle.left_out()
        self.left_out = sum(t["left_out"] for t in tables)
        self.left_out_findings = [f for t in tables for f in t["findings"]]
        for t in tables:
            # stacklevel 3: the caller of execute(), not this module.
            warnings.warn(f"{t['message']}: vesk check {t['folder']}", LeftOutWarning, stacklevel=3)

    def _made(self, chunk: list[dict[str, Any]]) -> list[Any]:
        """The rows the caller gets for these result rows: tuples, or what the row factory makes of them."""
        columns = self._columns
        values: Iterable[Values]
        if len(columns) == 1:
            key = columns[0]
            values = ((r[key],) for r in chunk)
        else:  # itemgetter takes the values out in C, as a tuple
            values = map(itemgetter(*columns), chunk) if columns else (() for _ in chunk)
        factory = self.connection.row_factory
        if factory is None:
            return list(values)
        if factory is Row:
            return list(map(self._row_type, values))
        return [factory(self, v) for v in values]

    def fetchone(self) -> Any:
        """The next row, or None when the result is exhausted."""
        self._handle()
        if self._next >= len(self._rows):
            return None
        self._next += 1
        return self._made(self._rows[self._next - 1 : self._next])[0]

    def fetchmany(self, size: int | None = None) -> list[Any]:
        """Up to ``size`` rows (default ``arraysize``)."""
        self._handle()
        n = self.arraysize if size is None else size
        chunk = self._rows[self._next : self._next + max(n, 0)]
        self._next += len(chunk)
        return self._made(chunk)

    def fetchall(self) -> list[Any]:
        """All remaining rows."""
        self._handle()
        rest = self._rows[self._next :]
        self._next = len(self._rows)
        return self._made(rest)

    def __iter__(self) -> Iterator[Any]:
        return self

    def __next__(self) -> Any:
        row = self.fetchone()
        if row is None:
            raise StopIteration
        return row

    def setinputsizes(self, sizes: Any) -> None:
        """Accepted and ignored, as PEP 249 allows."""

    def setoutputsize(self, size: Any, column: int | None = None) -> None:
        """Accepted and ignored, as PEP 249 allows."""

    def _remaining_columns(self) -> dict[str, list[Any]]:
        self._handle()
        rest = self._rows[self._next :]
        self._next = len(self._rows)
        return {c: [r[c] for r in rest] for c in self._columns}

    def to_arrow(self) -> _pyarrow.Table:
        """The remaining rows as a pyarrow Table (imports pyarrow; install ``vesk[arrow]``)."""
        try:
            import pyarrow as pa
        except ImportError as e:
            raise ImportError("to_arrow() needs pyarrow: pip install 'vesk[arrow]'") from e
        return pa.table(self._remaining_columns())

    def to_pandas(self) -> _pandas.DataFrame:
        """The remaining rows as a pandas DataFrame (imports pandas; install ``vesk[pandas]``)."""
        try:
            import pandas as pd
        except ImportError as e:
            raise ImportError("to_pandas() needs pandas: pip install 'vesk[pandas]'") from e
        return pd.DataFrame(self._remaining_columns(), columns=self._columns)
