"""Cached tokenizers by encoding name.

Imported by `import fennimar`, so it imports only `os` and `threading` (which
the extension module has imported already) at its top; the catalog and the
data checks come with the first get_encoding, pathlib never.
"""

import os
import threading

from _fennimar import Tokenizer

from .paths import data_dir_string

_cache: dict[tuple[str, str], Tokenizer] = {}
_lock = threading.Lock()


def _directory(data_dir: "str | os.PathLike[str] | None") -> str:
    # Normalized as pathlib would ("a/b/" and "a/b" are one directory, one cache entry).
    return os.path.normpath(os.fspath(data_dir)) if data_dir is not None else data_dir_string()


def get_encoding(name: str, data_dir: "str | os.PathLike[str] | None" = None) -> Tokenizer:
    """A shared Tokenizer for `name`, loaded once per process (fetching built-in data on first use)."""
    directory = _directory(data_dir)
    key = (name, directory)
    with _lock:
        tok = _cache.get(key)
        if tok is None:
            from .data_check import ensure_encoding, start_verification

            ensure_encoding(name, directory)
            verified = start_verification(name, directory)
            try:
                tok = Tokenizer(name, directory)
            finally:
                verified()  # a damaged data file is refused, and explains a failed load best
            _cache[key] = tok
        return tok


def clear_cache(name: "str | None" = None, data_dir: "str | os.PathLike[str] | None" = None) -> None:
    """Forgets cached tokenizers, so that the next get_encoding loads the files again.

    With `name`, only that encoding (in `data_dir`, default: the data directory);
    without, every cached tokenizer. Tokenizers already handed out stay usable.
    """
    with _lock:
        if name is None:
            _cache.clear()
            return
        _cache.pop((name, _directory(data_dir)), None)


def list_encodings(data_dir: "str | os.PathLike[str] | None" = None) -> "list[str]":
    """Built-in encodings and the ones imported into the data directory."""
    from .catalog import BUILTIN_NAMES

    directory = _directory(data_dir)
    try:
        imported = sorted(n[: -len(".enc")] for n in os.listdir(directory) if n.endswith(".enc"))
    except OSError:
        imported = []
    return list(BUILTIN_NAMES) + [n for n in imported if n not in BUILTIN_NAMES]


def encoding_for_model(model: str, data_dir: "str | os.PathLike[str] | None" = None) -> str:
    """The name of the encoding that `model` uses, for the common model families
    ("gpt-4o-2024-08-06" -> "o200k_base", "meta-llama/Llama-3.1-8B" -> "llama3",
    "ft:gpt-4o-mini:org::id" -> "o200k_base").
    KeyError, listing the known families, for a model it does not know; an
    encoding that has to be imported first raises LookupError saying how."""
    from .catalog import IMPORTED_ENCODINGS, MODEL_FAMILIES, MODEL_NAME_SEPARATORS, MODEL_PREFIXES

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
        directory = _directory(data_dir)
        if not os.path.exists(os.path.join(directory, f"{encoding}.enc")):
            raise LookupError(
                f"fennimar: model {model!r} uses the encoding {encoding!r}, which is not in the data directory "
                f"{directory}; import {IMPORTED_ENCODINGS[encoding]} first with "
                f"fennimar.import_tokenizer(path, {encoding!r})"
            )
    return encoding
