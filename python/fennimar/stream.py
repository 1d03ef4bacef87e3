"""Encoding files of any size in bounded memory.

A file is cut into chunks only where every scanner is certain to end a piece,
so the ids of the chunks, concatenated, equal the ids of the whole file:

    after a line feed that is followed by a character that is neither
    whitespace, "/" nor a combining mark.

Why this is safe: no piece rule lets a piece run on past a line feed except
into more whitespace (the whitespace rules) or, for the o200k family, into
"/" (its punctuation rule takes a trailing run of line breaks and slashes).
A word's optional lead character is never a line break, and a number or
punctuation run never starts with one. A chunk that ends in a line feed also
ends its last whitespace piece at that line feed, exactly as the whole text
does. NFC never composes a line feed with what follows, and the combining-mark
exclusion keeps normalization segments whole regardless.
"""

from __future__ import annotations

import unicodedata
from collections.abc import Iterator
from typing import BinaryIO

DEFAULT_CHUNK_BYTES = 4 << 20
_WHITESPACE_BYTES = b" \t\n\r\x0b\x0c"


def is_safe_cut(buf: bytes, pos: int) -> bool:
    """True when a chunk may end at byte `pos` (after buf[pos-1] == LF)."""
    if pos <= 0 or pos >= len(buf) or buf[pos - 1] != 0x0A:
        return False
    b = buf[pos]
    if b < 0x80:
        return b not in _WHITESPACE_BYTES and b != 0x2F
    # Decode the next character; a truncated or invalid one is no safe cut.
    for width in (2, 3, 4):
        try:
            ch = buf[pos : pos + width].decode("utf-8")
        except UnicodeDecodeError:
            continue
        return not ch.isspace() and unicodedata.combining(ch) == 0 and unicodedata.category(ch)[0] != "M"
    return False


def last_safe_cut(buf: bytes, limit: int) -> int:
    """The largest safe cut position <= limit, or 0 when there is none."""
    pos = buf.rfind(b"\n", 0, limit)
    while pos >= 0:
        if is_safe_cut(buf, pos + 1):
            return pos + 1
        pos = buf.rfind(b"\n", 0, pos)
    return 0


def iter_chunks(f: BinaryIO, chunk_bytes: int = DEFAULT_CHUNK_BYTES) -> Iterator[bytes]:
    """Yields consecutive chunks of the file, each ending at a safe cut (the
    last one at the end of the file). A chunk grows past chunk_bytes only when
    no safe cut exists in it (for example one enormous line)."""
    pending = b""
    while True:
        data = f.read(chunk_bytes)
        if not data:
            if pending:
                yield pending
            return
        pending += data
        # Keep a few bytes of look-ahead: a cut needs to see the next character.
        cut = last_safe_cut(pending, len(pending) - 4)
        if cut:
            yield pending[:cut]
            pending = pending[cut:]
