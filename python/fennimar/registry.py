"""Cached tokenizers by encoding name."""

from __future__ import annotations

import threading
from pathlib import Path

from _fennimar import Tokenizer

from .catalog import BUILTIN_NAMES
from .fetch import ensure_encoding, verify_encoding_files
from .paths import default_data_dir

_cache: dict[tuple[str, str], Tokenizer] = {}
_lock = threading.Lock()


def get_encoding(name: str, data_dir: str | Path | None = None) -> Tokenizer:
    """A shared Tokenizer for `name`, loaded once per process (fetching built-in data on first use)."""
    directory = Path(data_dir) if data_dir is not None else default_data_dir()
    key = (name, str(directory))
    with _lock:
        tok = _cache.get(key)
        if tok is None:
            ensure_encoding(name, directory)
            verify_encoding_files(name, directory)
            tok = Tokenizer(name, str(directory))
            _cache[key] = tok
        return tok


def clear_cache(name: str | None = None, data_dir: str | Path | None = None) -> None:
    """Forgets cached tokenizers, so that the next get_encoding loads the files again.

    With `name`, only that encoding (in `data_dir`, default: the data directory);
    without, every cached tokenizer. Tokenizers already handed out stay usable.
    """
    with _lock:
        if name is None:
            _cache.clear()
            return
        directory = Path(data_dir) if data_dir is not None else default_data_dir()
        _cache.pop((name, str(directory)), None)


def list_encodings(data_dir: str | Path | None = None) -> list[str]:
    """Built-in encodings and the ones imported into the data directory."""
    directory = Path(data_dir) if data_dir is not None else default_data_dir()
    imported = sorted(p.stem for p in directory.glob("*.enc")) if directory.is_dir() else []
    return list(BUILTIN_NAMES) + [n for n in imported if n not in BUILTIN_NAMES]
