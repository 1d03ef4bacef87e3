"""Cached tokenizers by encoding name."""

from __future__ import annotations

import threading
from pathlib import Path

from _fennimar import Tokenizer

from .catalog import BUILTIN_NAMES, IMPORTED_ENCODINGS, MODEL_FAMILIES, MODEL_NAME_SEPARATORS, MODEL_PREFIXES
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


def encoding_for_model(model: str, data_dir: str | Path | None = None) -> str:
    """The name of the encoding that `model` uses, for the common model families
    ("gpt-4o-2024-08-06" -> "o200k_base", "meta-llama/Llama-3.1-8B" -> "llama3",
    "ft:gpt-4o-mini:org::id" -> "o200k_base").
    KeyError, listing the known families, for a model it does not know; an
    encoding that has to be imported first raises LookupError saying how."""
    if not isinstance(model, str):
        raise TypeError(f"model must be a str, not {type(model).__name__}")
    key = model.strip().lower().rsplit("/", 1)[-1].removeprefix("ft:")
    best = ""
    for prefix in MODEL_PREFIXES:
        if len(prefix) > len(best) and key.startswith(prefix):
            if len(key) == len(prefix) or key[len(prefix)] in MODEL_NAME_SEPARATORS:
                best = prefix
    if not best:
        families = "; ".join(f"{family} -> {enc}" for family, enc, _ in MODEL_FAMILIES)
        raise KeyError(f"fennimar: no known encoding for model {model!r}; known families: {families}")
    encoding = MODEL_PREFIXES[best]
    if encoding in IMPORTED_ENCODINGS:
        directory = Path(data_dir) if data_dir is not None else default_data_dir()
        if not (directory / f"{encoding}.enc").exists():
            raise LookupError(
                f"fennimar: model {model!r} uses the encoding {encoding!r}, which is not in the data directory "
                f"{directory}; import {IMPORTED_ENCODINGS[encoding]} first with "
                f"fennimar.import_tokenizer(path, {encoding!r})"
            )
    return encoding
