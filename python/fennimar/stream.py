"""Encoding files of any size in bounded memory.

A file is cut into chunks only where every scanner is certain to end a piece,
so the ids of the chunks, concatenated, equal the ids of the whole file:

    after a line feed that is read as a line feed, that follows a character
    other than whitespace, and that is followed by a character that is
    neither whitespace, "/" nor a combining mark.

A line feed is read as one unless a lead byte in the three bytes before it
reaches over it: the scanners (and the NFC normalizer) read code points
without validating them (src/unicode/utf8.h), so a lead byte 0xC0-0xDF takes
the next byte, 0xE0-0xEF the next two and 0xF0-0xF7 the next three, whatever
they are ("\xe9\n1" is one character). Cut after such a line feed, the chunk
would end in a truncated sequence, read byte by byte, where the whole text
reads one character.

Why this is safe: no piece rule lets a piece run on past a line feed except
into more whitespace (the whitespace rules) or, for the o200k family, into
"/" (its punctuation rule takes a trailing run of line breaks and slashes).
A word's optional lead character is never a line break, and a number or
punctuation run never starts with one. A chunk that ends in a line feed also
ends its last whitespace piece at that line feed, exactly as the whole text
does. NFC never composes a line feed with what follows, and the combining-mark
exclusion keeps normalization segments whole regardless.

The line feed must be a whitespace run of its own because of the GPT-2 rule,
which has no rule for line breaks: a run of whitespace followed by a
character gives all but its last code point ("\n\n" before "x" is "\n" | "\n"),
but a run at the end of a chunk stays whole ("\n\n").
"""

from __future__ import annotations

import unicodedata
from collections.abc import Iterator
from typing import BinaryIO

DEFAULT_CHUNK_BYTES = 4 << 20
_WHITESPACE_BYTES = b" \t\n\r\x0b\x0c"
# White_Space as the scanners' class tables have it (not str.isspace(), which
# adds U+001C..U+001F).
_WHITE_SPACE = frozenset(
    [0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F,
     0x205F, 0x3000]
)


def sequence_length(lead: int) -> int:
    """How many bytes the scanners read for a code point starting with byte `lead`."""
    if 0xC0 <= lead <= 0xDF:
        return 2
    if 0xE0 <= lead <= 0xEF:
        return 3
    if 0xF0 <= lead <= 0xF7:
        return 4
    return 1  # ASCII, a stray continuation byte, or 0xF8-0xFF


def is_read_alone(buf: bytes, pos: int) -> bool:
    """True when no lead byte before buf[pos] takes it as a continuation byte.

    Whatever code point boundaries the text has up to here, the byte at `pos`
    can only belong to a sequence starting at most three bytes earlier."""
    return all(k + sequence_length(buf[k]) <= pos for k in range(max(0, pos - 3), pos))


def follows_non_space(buf: bytes, at: int) -> bool:
    """True when the code point the scanners read just before buf[at] is
    certainly not whitespace. It starts at the last byte before `at` that is
    read alone; a lone byte of 0x80 or more reads as the Latin-1 character of
    its value, and a sequence's value is taken without validating it."""
    for k in range(at - 1, max(0, at - 4) - 1, -1):
        if not is_read_alone(buf, k):
            continue
        n = sequence_length(buf[k])
        if k + n != at:
            return False
        c = buf[k] & (0xFF, 0x1F, 0x0F, 0x07)[n - 1]
        for b in buf[k + 1 : at]:
            c = c << 6 | (b & 0x3F)
        return c not in _WHITE_SPACE
    return False


def is_safe_cut(buf: bytes, pos: int) -> bool:
    """True when a chunk may end at byte `pos` (after buf[pos-1] == LF)."""
    if pos <= 0 or pos >= len(buf) or buf[pos - 1] != 0x0A or not is_read_alone(buf, pos - 1):
        return False
    if not follows_non_space(buf, pos - 1):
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
