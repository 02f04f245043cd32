"""The DB-API's value vocabulary: the named row ``Row``, the type objects of ``cursor.description`` and the
date constructors.

A description's type code is the schema's name for the type of the column's values (``"string"``, ``"int"``,
``"float"``, ``"bool"``, ``"date"``, ``"datetime"``, ``"string[]"``, ``"dict"``), ``"path"`` for the column
holding the record's file name, or None when every value is null. The type objects compare equal to the codes
they cover: ``description[i][1] == vesk.NUMBER``.
"""

from __future__ import annotations

import datetime
import time
from collections.abc import Callable, Iterable
from typing import Any, SupportsIndex, cast, overload

__all__ = [
    "Row",
    "TypeObject",
    "STRING",
    "NUMBER",
    "DATETIME",
    "BINARY",
    "ROWID",
    "Date",
    "Time",
    "Timestamp",
    "DateFromTicks",
    "TimeFromTicks",
    "TimestampFromTicks",
    "Binary",
]


class TypeObject:
    """A DB-API type object: equal to every description type code of its kind."""

    __slots__ = ("name", "codes")

    def __init__(self, name: str, *codes: str) -> None:
        self.name = name
        self.codes = frozenset(codes)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, TypeObject):
            return self is other
        return other in self.codes

    def __hash__(self) -> int:
        return hash(self.name)

    def __repr__(self) -> str:
        return f"vesk.{self.name}"


STRING = TypeObject("STRING", "string", "path")
NUMBER = TypeObject("NUMBER", "int", "float", "bool")
DATETIME = TypeObject("DATETIME", "date", "datetime")
# vesk stores no byte strings: no column is BINARY.
BINARY = TypeObject("BINARY")
# A record's identity is its file name, the `path` column.
ROWID = TypeObject("ROWID", "path")

# Checked in order: bool before int (a bool is an int), datetime before date (a datetime is a date).
_CODES: tuple[tuple[type, str], ...] = (
    (bool, "bool"),
    (int, "int"),
    (float, "float"),
    (str, "string"),
    (datetime.datetime, "datetime"),
    (datetime.date, "date"),
    (list, "string[]"),
    (dict, "dict"),
)


def type_code(column: str, values: Iterable[Any]) -> str | None:
    """The type code of a result column: the type of its first value that is not null."""
    value = next((v for v in values if v is not None), None)
    if value is None:
        return None
    code = next((c for t, c in _CODES if isinstance(value, t)), None)
    return "path" if code == "string" and column == "path" else code


# The DB-API constructors. vesk stores dates and datetimes (no time zone); it has no time-of-day or byte
# values, so a Time or Binary bound as a parameter is refused with a TypeError naming the parameter.
Date = datetime.date
Time = datetime.time
Timestamp = datetime.datetime
Binary = bytes


def DateFromTicks(ticks: float) -> datetime.date:
    return Date(*time.localtime(ticks)[:3])


def TimeFromTicks(ticks: float) -> datetime.time:
    return Time(*time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks: float) -> datetime.datetime:
    return Timestamp(*time.localtime(ticks)[:6])


class _NamedRow(tuple[Any, ...]):
    """What a Row does. The rows of one result are of one subclass holding the column names; tuple's own
    constructor builds them, so making a row runs no Python code."""

    __slots__ = ()
    _keys: tuple[str, ...] = ()
    _index: dict[str, int] = {}

    @overload
    def __getitem__(self, key: SupportsIndex | str) -> Any: ...

    @overload
    def __getitem__(self, key: slice) -> tuple[Any, ...]: ...

    def __getitem__(self, key: SupportsIndex | str | slice) -> Any:
        if isinstance(key, str):
            i = self._index.get(key)
            if i is None:
                i = self._index.get(key.lower(), -1) if key.isascii() else -1
            if i < 0:
                raise IndexError(f"No column named {key!r}; the row has {', '.join(self._keys) or 'none'}")
            key = i
        return tuple.__getitem__(self, key)

    def keys(self) -> list[str]:
        """The column names, in order."""
        return list(self._keys)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, _NamedRow) and self._keys != other._keys:
            return False
        return tuple.__eq__(self, other)

    def __ne__(self, other: object) -> bool:
        return not self == other

    __hash__ = tuple.__hash__

    def __repr__(self) -> str:
        return "vesk.Row(" + ", ".join(f"{k}={v!r}" for k, v in zip(self._keys, self)) + ")"

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuild, (self._keys, tuple(self)))


class _RowType(type):
    # Row's own metaclass, which its rows' classes do not share (it would run on every row made): every
    # named row is an instance of Row.
    def __instancecheck__(cls, instance: object) -> bool:
        return isinstance(instance, _NamedRow)

    def __subclasscheck__(cls, subclass: type) -> bool:
        return issubclass(subclass, _NamedRow)


class Row(_NamedRow, metaclass=_RowType):
    """A result row that is also its tuple: ``row[0]``, ``row["title"]`` (an exact name, else one that differs
    only in ASCII case), ``row.keys()``, ``dict(row)``, ``len``, iteration and unpacking.

    Set ``connection.row_factory = vesk.Row`` to have every fetched row made one. Two rows are equal when
    their values are, and, when both are rows, their column names too; a row hashes as its tuple.
    """

    __slots__ = ()

    def __new__(cls, cursor: Any, values: Iterable[Any]) -> Row:
        """The row of ``values`` named by ``cursor.description``, as ``sqlite3.Row(cursor, values)``."""
        return row_class(tuple(d[0] for d in cursor.description))(values)


_ROW_CLASSES: dict[tuple[str, ...], Callable[[Iterable[Any]], Row]] = {}


def row_class(keys: tuple[str, ...]) -> Callable[[Iterable[Any]], Row]:
    """The class of the rows named ``keys``: called with the values, in order, it makes a row."""
    made = _ROW_CLASSES.get(keys)
    if made is not None:
        return made
    if len(_ROW_CLASSES) >= 256:  # a bound for programs that make column names on the fly
        _ROW_CLASSES.clear()
    index: dict[str, int] = {}
    for i, k in enumerate(keys):
        index.setdefault(k, i)
    for i, k in enumerate(keys):
        if k.isascii():
            index.setdefault(k.lower(), i)
    named = type("Row", (_NamedRow,), {"__slots__": (), "_keys": keys, "_index": index})
    made = _ROW_CLASSES[keys] = cast(Callable[[Iterable[Any]], Row], named)
    return made


def _rebuild(keys: tuple[str, ...], values: tuple[Any, ...]) -> Row:
    return row_class(keys)(values)
