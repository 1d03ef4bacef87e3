"""Hashes of data files, and the check of a pinned file once per change.

The module's loaders check a data file's structure, not its content: a flipped
bit inside a token still loads, and gives wrong ids. The built-in encodings'
files are pinned by sha256, so `get_encoding` compares each file with its pin
the first time a process uses it, and again only when the file changed.

"Changed" means another (device, inode, size, mtime) than when it was last
verified, remembered in memory for the life of the process. Nothing is
written, so a read-only data directory works; and no stamp on disk is
trusted, because the damage this guards against (a bit flipped on the disk,
a half-copied directory) need not change a file's size or time.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Callable, Mapping

# The pinned check runs in every process that opens an encoding, on a thread
# of its own beside the tokenizer's construction. It hashes with CPython's
# built-in SHA-256, which gives up the interpreter lock too and loads in a
# fraction of a millisecond, where hashlib first loads OpenSSL (about 3 ms,
# on the critical path, more than the hashing it would save).
try:
    from _sha2 import sha256 as _pin_sha256  # 3.12 and later
except ImportError:
    try:
        from _sha256 import sha256 as _pin_sha256  # 3.10 and 3.11
    except ImportError:
        from hashlib import sha256 as _pin_sha256


class DataFileError(RuntimeError):
    """A data file differs from its pinned content."""


def sha256_of(data: bytes) -> str:
    import hashlib

    return hashlib.sha256(data).hexdigest()


def sha256_of_file(path: str | os.PathLike[str]) -> str:
    import hashlib

    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def _pinned_file_sha256(path: str, data: bytes) -> str:
    # One call over the whole file: the lock is given up for all of it.
    return _pin_sha256(data).hexdigest()


_verified: dict[str, tuple[int, int, int, int]] = {}  # path -> identity of the file found intact
_verified_lock = threading.Lock()


def _identity(st: os.stat_result) -> tuple[int, int, int, int]:
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def verify_pinned_files(
    directory: str | os.PathLike[str],
    pins: Mapping[str, str],
    repair: str,
    before_hashing: Callable[[], None] | None = None,
) -> None:
    """Checks each present file of `pins` (file name -> sha256) in `directory`.

    A file whose identity was verified before in this process is not read
    again. A missing file is left to the module, which names it. Raises
    DataFileError naming the file and `repair`, the command that writes it anew.
    `before_hashing` is called once a file's bytes are read and its hashing,
    which runs without the interpreter lock, is about to start.
    """
    for file_name, expected in pins.items():
        if not expected:
            continue
        path = os.path.join(directory, file_name)
        key = os.path.abspath(path)
        try:
            f = open(path, "rb")
        except FileNotFoundError:
            continue
        with f:
            identity = _identity(os.fstat(f.fileno()))
            with _verified_lock:
                if _verified.get(key) == identity:
                    continue
            # Hashed from the same open file whose identity is remembered, so
            # a file replaced meanwhile is checked again on the next use.
            data = f.read()
        if before_hashing is not None:
            before_hashing()
        found = _pinned_file_sha256(path, data)
        if found != expected:
            raise DataFileError(
                f"fennimar: {path} is damaged: its sha256 is {found}, expected {expected}. "
                f"Repair it by writing it again: {repair}"
            )
        with _verified_lock:
            _verified[key] = identity
