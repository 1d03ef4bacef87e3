"""The rules every imported vocabulary must keep, whatever its format."""

from __future__ import annotations

from collections.abc import Iterable, Mapping

from .. import writers
from .common import ImportedVocabulary, refuse, show, utf8_of


def normalize_specials(special_tokens: object, source: object) -> list[tuple[bytes, int]]:
    if isinstance(special_tokens, Mapping):
        items: Iterable = special_tokens.items()
    else:
        items = special_tokens  # type: ignore[assignment]
    out = []
    for item in items:
        try:
            text, token_id = item
        except (TypeError, ValueError):
            raise refuse(source, f"special token {item!r} is not a (text, id) pair") from None
        if not isinstance(text, (str, bytes, bytearray)):
            raise refuse(source, f"special token {item!r}: the text is not a str or bytes")
        raw = utf8_of(text) if isinstance(text, str) else bytes(text)
        if isinstance(token_id, bool) or not isinstance(token_id, int):
            raise refuse(source, f"special token {raw!r} has id {token_id!r}, not an int")
        out.append((raw, token_id))
    return out


def check_vocabulary(v: ImportedVocabulary, source: object) -> None:
    """Every rule the data files and the encoder rely on; raises ImportRefused."""
    n = len(v.tokens)
    if not 1 <= n <= writers.MAX_VOCAB_TOKENS:
        raise refuse(source, f"{n} base tokens; 1 to {writers.MAX_VOCAB_TOKENS} are supported")
    first_rank: dict[bytes, int] = {}
    for rank, token in enumerate(v.tokens):
        if not 1 <= len(token) <= writers.MAX_TOKEN_BYTES:
            raise refuse(
                source,
                f"the token of rank {rank} is {len(token)} bytes long ({show(token)}); "
                f"tokens of 1 to {writers.MAX_TOKEN_BYTES} bytes are supported",
            )
        other = first_rank.setdefault(token, rank)
        if other != rank:
            raise refuse(source, f"the byte string {show(token)} has two ranks, {other} and {rank}")
    missing = [b for b in range(256) if bytes([b]) not in first_rank]
    if missing:
        raise refuse(
            source,
            f"not a byte-level vocabulary: {len(missing)} byte values have no token "
            f"(first: 0x{missing[0]:02X}), so some texts could not be encoded",
        )
    if v.id_offset < 0 or v.id_offset + n > 1 << 32:
        raise refuse(source, f"id_offset {v.id_offset} puts base ids outside 0..2^32-1")
    if len(v.specials) > writers.MAX_SPECIAL_TOKENS:
        raise refuse(source, f"{len(v.specials)} special tokens; at most {writers.MAX_SPECIAL_TOKENS} are supported")
    seen_text: dict[bytes, int] = {}
    seen_id: dict[int, bytes] = {}
    for text, token_id in v.specials:
        if not 1 <= len(text) <= writers.MAX_SPECIAL_BYTES:
            raise refuse(
                source,
                f"special token {show(text)} is {len(text)} bytes long; 1 to {writers.MAX_SPECIAL_BYTES} are supported",
            )
        if not 0 <= token_id < 1 << 32:
            raise refuse(source, f"special token {show(text)} has id {token_id}, outside 0..2^32-1")
        try:
            text.decode("utf-8")
        except UnicodeDecodeError:
            # Special tokens are matched in text and listed as str.
            raise refuse(source, f"special token {show(text)} is not valid UTF-8") from None
        if v.id_offset <= token_id < v.id_offset + n:
            raise refuse(
                source,
                f"special token {show(text)} has id {token_id}, inside the base ids "
                f"{v.id_offset}..{v.id_offset + n - 1}",
            )
        if text in seen_text:
            raise refuse(source, f"special token {show(text)} is given twice (ids {seen_text[text]} and {token_id})")
        if token_id in seen_id:
            raise refuse(source, f"id {token_id} is given to two special tokens, {show(seen_id[token_id])} and {show(text)}")
        seen_text[text] = token_id
        seen_id[token_id] = text
