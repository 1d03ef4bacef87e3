"""The data files an encoding is loaded from, so that a job can name the
vocabulary it used (its digest) and carry it to machines that have no data
directory of their own, its compiled file included: a worker then maps the
tables instead of building them."""

from __future__ import annotations

import hashlib
import shutil
import tempfile
from pathlib import Path

from ..catalog import TABLE_FILES, builtin


def vocabulary_file_names(name: str) -> tuple[str, ...]:
    """The encoding's own files: a built-in's vocabulary and special tokens, an
    imported encoding's definition, vocabulary and special tokens."""
    entry = builtin(name)
    if entry is not None:
        return (entry.vocab_file, entry.special_file)
    return (f"{name}.enc", f"{name}.vocab", f"{name}.special")


def compiled_file_name(name: str) -> str:
    """The compiled tables `Tokenizer(name)` writes beside the data files, named
    by this build (a worker of another build would not map them anyway)."""
    from _fennimar import _compiled_file_name

    return _compiled_file_name(name)


def read_encoding_files(name: str, data_dir: Path) -> dict[str, bytes]:
    """The bytes of every file `name` is loaded from that exists in `data_dir`."""
    files = {}
    for file_name in (*vocabulary_file_names(name), *TABLE_FILES, compiled_file_name(name)):
        path = data_dir / file_name
        if path.is_file():
            files[file_name] = path.read_bytes()
    return files


def vocabulary_digest(name: str, files: dict[str, bytes]) -> str:
    """sha256 over the encoding's own files (names and contents), not the Unicode tables."""
    h = hashlib.sha256()
    for file_name in sorted(vocabulary_file_names(name)):
        if file_name in files:
            data = files[file_name]
            h.update(f"{file_name}\0{len(data)}\0".encode())
            h.update(data)
    return h.hexdigest()


def open_from_files(name: str, files: dict[str, bytes]):
    """A Tokenizer for `name` made from `files` in a private directory that is
    deleted again before this returns: the tokenizer keeps its tables mapped or
    in memory and needs no file once made."""
    from _fennimar import Tokenizer

    directory = Path(tempfile.mkdtemp(prefix="fennimar-data-"))
    try:
        for file_name, data in files.items():
            (directory / file_name).write_bytes(data)
        return Tokenizer(name, str(directory))
    finally:
        shutil.rmtree(directory, ignore_errors=True)
