"""vesk: an embedded database engine whose tables are folders of Markdown files."""

from vesk import _native
from vesk._native import *  # noqa: F401,F403

__all__ = [name for name in vars(_native) if not name.startswith("_")]
