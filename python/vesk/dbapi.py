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

import os
import re
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any, Union

from vesk import _native
from vesk.errors import (
    DatabaseConfigError,
    Error,
    InterfaceError,
    InvalidArgumentError,
    LeftOutWarning,
    SchemaNotFoundError,
)

if TYPE_CHECKING:
    import pandas
    import pyarrow

__all__ = [
    "apilevel",
    "threadsafety",
    "paramstyle",
    "connect",
    "Connection",
    "Cursor",
    "NotSupportedError",
    "Parameters",
]

apilevel = "2.0"
# Threads may share the module, not connections: a handle holds no lock of its own between calls.
threadsafety = 1
# ``:name`` (named) is accepted as well.
paramstyle = "qmark"

# What ``execute`` binds: a sequence for ``?`` placeholders, a mapping for ``:name`` ones.
Parameters = Union[Sequence[Any], Mapping[str, Any]]
Row = tuple[Any, ...]
Description = tuple[tuple[str, None, None, None, None, None, None], ...]

_FIRST_WORD = re.compile(r"[^A-Za-z_'`]*([A-Za-z_]\w*)")
_WRITE_COUNT = re.compile(r"(?:INSERT|UPDATE|DELETE) (\d+)(?: \((.*)\))?$")


class NotSupportedError(Error):
    """The operation has no meaning for vesk (such as ``rollback`` after a statement returned)."""


def connect(path: str | os.PathLike[str]) -> Connection:
    """Open a connection on a database folder or on a single table folder."""
    return Connection(path)


def _is_query(sql: str) -> bool:
    m = _FIRST_WORD.match(sql)
    return bool(m) and m.group(1).upper() in ("SELECT", "WITH")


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

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = os.fspath(path)
        self._handle: _native.NativeDatabase | _native.NativeTable | None
        try:
            self._handle = _native.NativeDatabase(self.path)
        except (DatabaseConfigError, InvalidArgumentError, SchemaNotFoundError) as db_error:
            try:
                self._handle = _native.NativeTable(self.path)
            except SchemaNotFoundError:
                raise db_error from None
        # Called with (cursor, row tuple) for every fetched row when set, as in sqlite3.
        self.row_factory: Callable[[Cursor, Row], Any] | None = None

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

    def to_arrow(self, sql: str, parameters: Parameters | None = None) -> pyarrow.Table:
        """Run a SELECT and return its result as a pyarrow Table (needs ``vesk[arrow]``)."""
        return self.execute(sql, parameters).to_arrow()

    def to_pandas(self, sql: str, parameters: Parameters | None = None) -> pandas.DataFrame:
        """Run a SELECT and return its result as a pandas DataFrame (needs ``vesk[pandas]``)."""
        return self.execute(sql, parameters).to_pandas()


class Cursor:
    """Runs statements and holds the rows of the last SELECT."""

    arraysize: int = 1

    def __init__(self, connection: Connection) -> None:
        self.connection = connection
        self._rows: list[dict[str, Any]] = []
        self._columns: list[str] = []
        self._next = 0
        self._closed = False
        self.description: Description | None = None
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
        if _is_query(sql):
            rows, columns = handle.query_params(sql, params)
            self._rows, self._columns = rows, columns
            self.description = tuple((c, None, None, None, None, None, None) for c in columns)
            self.rowcount = len(rows)
            self._note_left_out(handle)
        else:
            self.message = handle.execute_params(sql, params)
            m = _WRITE_COUNT.match(self.message)
            if m:
                self.rowcount = int(m.group(1))
                self.lastrowid = m.group(2)
        return self

    def executemany(self, sql: str, seq_of_parameters: Iterable[Parameters]) -> Cursor:
        """Run a statement that is not a SELECT once per parameter set; rowcount is the total."""
        if _is_query(sql):
            raise InterfaceError("executemany() is for statements that change data, not SELECT")
        total = 0
        for params in seq_of_parameters:
            self.execute(sql, params)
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

    def _row(self, row: dict[str, Any]) -> Any:
        values = tuple(row[c] for c in self._columns)
        factory = self.connection.row_factory
        return factory(self, values) if factory else values

    def fetchone(self) -> Any:
        """The next row, or None when the result is exhausted."""
        self._handle()
        if self._next >= len(self._rows):
            return None
        self._next += 1
        return self._row(self._rows[self._next - 1])

    def fetchmany(self, size: int | None = None) -> list[Any]:
        """Up to ``size`` rows (default ``arraysize``)."""
        self._handle()
        n = self.arraysize if size is None else size
        chunk = self._rows[self._next : self._next + max(n, 0)]
        self._next += len(chunk)
        return [self._row(r) for r in chunk]

    def fetchall(self) -> list[Any]:
        """All remaining rows."""
        self._handle()
        rest = self._rows[self._next :]
        self._next = len(self._rows)
        return [self._row(r) for r in rest]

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

    def to_arrow(self) -> pyarrow.Table:
        """The remaining rows as a pyarrow Table (imports pyarrow; install ``vesk[arrow]``)."""
        try:
            import pyarrow as pa
        except ImportError as e:
            raise ImportError("to_arrow() needs pyarrow: pip install 'vesk[arrow]'") from e
        return pa.table(self._remaining_columns())

    def to_pandas(self) -> pandas.DataFrame:
        """The remaining rows as a pandas DataFrame (imports pandas; install ``vesk[pandas]``)."""
        try:
            import pandas as pd
        except ImportError as e:
            raise ImportError("to_pandas() needs pandas: pip install 'vesk[pandas]'") from e
        return pd.DataFrame(self._remaining_columns(), columns=self._columns)
