"""Where the engine keeps what it read from the records between processes, as its callers check it."""

from __future__ import annotations

import errno
import os


def cache_dir_problem(cache_dir: str | os.PathLike[str] | None) -> str | None:
    """Why a cache folder given on purpose cannot keep anything, or None. The engine only ever runs slower
    without its cache, so the caller, who asked for that folder, is the one to be told."""
    if cache_dir is None or os.fspath(cache_dir) == "":
        return None
    path = os.fspath(cache_dir)
    try:
        os.makedirs(path, mode=0o700, exist_ok=True)
    except OSError as e:
        return e.strerror or str(e)
    if not os.access(path, os.W_OK | os.X_OK):
        return os.strerror(errno.EACCES)
    return None
