"""What the source readers share: the refusal, the result, limits and small checks."""

from __future__ import annotations

import json
from collections.abc import Mapping
from dataclasses import dataclass, field

from .. import writers

# No source that fits the formats' limits (262144 tokens of at most 255 bytes,
# 4096 special tokens) comes near this size, in any of the three formats.
MAX_SOURCE_BYTES = 1 << 30


class ImportRefused(ValueError):
    """The source cannot be imported exactly; nothing was written."""


@dataclass
class ImportedVocabulary:
    tokens: list[bytes]  # tokens[r] is the byte string of rank r
    specials: list[tuple[bytes, int]]  # (text, absolute id), in order
    scanner: str
    nfc: bool
    id_offset: int
    source_format: str
    notes: list[str] = field(default_factory=list)

    @property
    def n_vocab(self) -> int:
        top = self.id_offset + len(self.tokens)
        return max([top] + [i + 1 for _, i in self.specials])

    def __repr__(self) -> str:
        # A summary: the tokens of a real vocabulary would print megabytes in a REPL.
        return (f"ImportedVocabulary({self.source_format}: {len(self.tokens)} tokens, {len(self.specials)} special "
                f"tokens, scanner {self.scanner!r}, nfc {self.nfc}, id_offset {self.id_offset}, "
                f"n_vocab {self.n_vocab}, {len(self.notes)} notes)")


def refuse(source: object, message: str) -> ImportRefused:
    return ImportRefused(f"fennimar: cannot import {source}: {message}")


def show(raw: bytes) -> str:
    return repr(raw)[1:] if len(raw) <= 40 else repr(raw[:40])[1:] + "..."


def show_json(value: object, limit: int = 120) -> str:
    return json.dumps(value, ensure_ascii=False)[:limit]


def utf8_of(text: str) -> bytes:
    """UTF-8 of a special token's text. A lone surrogate (a JSON escape, or a byte of a
    command-line argument that was not UTF-8) is kept as invalid bytes, which the
    checks then refuse by name."""
    return text.encode("utf-8", "surrogatepass")


def is_id(value: object) -> bool:
    """A JSON number usable as a token id or rank (not a string, bool, float or negative)."""
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 1 << 32


def check_count(n: int, source: object) -> None:
    if n > writers.MAX_VOCAB_TOKENS:
        raise refuse(source, f"{n} base tokens or more; at most {writers.MAX_VOCAB_TOKENS} are supported")


def contiguous(by_id: Mapping[int, bytes], lowest: int, source: object, what: str) -> list[bytes]:
    n = len(by_id)
    check_count(n, source)
    highest = max(by_id)
    if highest - lowest + 1 != n:
        missing = next(i for i in range(lowest, highest + 1) if i not in by_id)
        raise refuse(
            source,
            f"the {what}s are not contiguous: {n} tokens with {what}s {lowest}..{highest}, "
            f"{what} {missing} is missing",
        )
    return [by_id[lowest + r] for r in range(n)]
