"""Slow, obviously correct references for token offsets, chunking,
truncation and streaming decode, written with plain Python string operations."""

from __future__ import annotations

import unicodedata2 as unicodedata

from reference import COMPILED

# The scanner of each encoding the tests use (the patterns are reference.py's).
SCANNER_OF = {
    "cl100k_base": "cl100k",
    "o200k_base": "o200k",
    "o200k_harmony": "o200k",
    "llama4": "o200k",
    "llama3": "llama3",
    "qwen3": "qwen",
    "tekken_nemo": "tekken",
    "r50k_base": "gpt2",
    "gpt2": "gpt2",
    "p50k_base": "gpt2",
    "p50k_edit": "gpt2",
}
NFC_ENCODINGS = {"qwen3"}


def char_index_of_byte(text: str, byte_pos: int) -> int:
    """Index of the character that holds byte `byte_pos` of text's UTF-8 (the
    length for the end): the characters wholly before it."""
    return len(text.encode("utf-8")[:byte_pos].decode("utf-8", "ignore"))


def offsets_reference(token_bytes: list[bytes], text: str) -> list[int]:
    """Offsets of tokens whose bytes, concatenated, are text's UTF-8."""
    out, at = [], 0
    for b in token_bytes:
        out.append(char_index_of_byte(text, at))
        at += len(b)
    assert at == len(text.encode("utf-8"))
    return out


def piece_ends(encoding: str, text: str) -> list[int]:
    """Character positions where the whole text's pieces end (without 0)."""
    ends, at = [], 0
    for piece in COMPILED[SCANNER_OF[encoding]].findall(text):
        at += len(piece)
        ends.append(at)
    assert at == len(text)
    return ends


_JAMO = ((0x1100, 0x11FF), (0xA960, 0xA97F), (0xD7B0, 0xD7FF))


def nfc_inert(text: str) -> bool:
    """True when NFC can change no part of text, alone or next to anything:
    no marks, no conjoining jamo, nothing NFC rewrites."""
    for c in text:
        o = ord(c)
        if unicodedata.category(c).startswith("M") or any(lo <= o <= hi for lo, hi in _JAMO):
            return False
        if unicodedata.normalize("NFC", c) != c:
            return False
    return True


def nfc_safe_cut(text: str, k: int) -> bool:
    """True when normalizing text[:k] and text[k:] apart gives NFC(text)."""
    n = unicodedata.normalize
    return n("NFC", text[:k]) + n("NFC", text[k:]) == n("NFC", text)


def truncate_reference(count, text, ends: list[int], max_tokens: int):
    """What truncate(text, max_tokens) returns, given `count` (text -> number
    of ids) and the positions where text's pieces end: the prefix up to the
    last piece end before the first one that does not fit (pieces are never
    split). None when the first piece alone does not fit: truncate then cuts
    inside it, and only its bounds can be checked (truncate_bounds_hold)."""
    best = None
    for end in ends:
        if count(text[:end]) > max_tokens:
            break
        best = end
    return None if best is None else text[:best]


def truncate_bounds_hold(count, text, cut, first_piece_end: int, max_tokens: int) -> bool:
    """A truncation inside an over-long first piece: a prefix of that piece
    within the budget, empty only when the first character alone is over it."""
    if not text.startswith(cut) or len(cut) >= first_piece_end or count(cut) > max_tokens:
        return False
    return bool(cut) or count(text[:1]) > max_tokens
