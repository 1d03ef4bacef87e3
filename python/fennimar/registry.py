"""Cached tokenizers by encoding name."""

from __future__ import annotations

import threading
from pathlib import Path

from _fennimar import Tokenizer

from .paths import default_data_dir

BUILTIN_ENCODINGS = ("cl100k_base", "o200k_base", "o200k_harmony", "llama3", "llama4", "qwen3")
ALIASES = {"qwen2.5": "qwen3", "qwen": "qwen3"}

_cache: dict[tuple[str, str], Tokenizer] = {}
_lock = threading.Lock()


def get_encoding(name: str, data_dir: str | Path | None = None) -> Tokenizer:
    """A shared Tokenizer for `name`, loaded once per process (fetching built-in data on first use)."""
    directory = Path(data_dir) if data_dir is not None else default_data_dir()
    key = (name, str(directory))
    with _lock:
        tok = _cache.get(key)
        if tok is None:
            try:
                from .data import ensure_encoding
            except ImportError:  # pragma: no cover
                ensure_encoding = None
            if ensure_encoding is not None:
                ensure_encoding(name, directory)
            tok = Tokenizer(name, str(directory))
            _cache[key] = tok
        return tok


def list_encodings(data_dir: str | Path | None = None) -> list[str]:
    """Built-in encodings and the ones imported into the data directory."""
    directory = Path(data_dir) if data_dir is not None else default_data_dir()
    imported = sorted(p.stem for p in directory.glob("*.enc")) if directory.is_dir() else []
    return list(BUILTIN_ENCODINGS) + [n for n in imported if n not in BUILTIN_ENCODINGS]
