"""A slow, obviously-correct tokenizer used as the oracle for the fast one.

Pre-tokenization runs each scanner's splitting rule as a regular expression
with the `regex` package; BPE is the plain merge loop: a piece that is itself
a token is that token, otherwise start from single bytes and keep merging the
adjacent pair whose concatenation is the lowest-ranked token.

Two details keep the patterns exact: contraction suffixes fold ASCII letters
only (a case-insensitive group would also fold U+017F and U+212A), and the
end-of-text anchor is \\Z (Python's $ also matches before a final newline).
"""

from __future__ import annotations

import struct
from pathlib import Path

import regex

_CONTRACTION = r"'(?:[sS]|[dD]|[mM]|[tT]|[lL][lL]|[vV][eE]|[rR][eE])"
_O200K_SUFFIX = r"(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?"
_UPPER = r"[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]"
_LOWER = r"[\p{Ll}\p{Lm}\p{Lo}\p{M}]"
_LEAD = r"[^\r\n\p{L}\p{N}]?"

PATTERNS = {
    "cl100k": _CONTRACTION + r"|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s+\Z|\s*[\r\n]|\s+(?!\S)|\s",
    "llama3": _CONTRACTION + r"|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    "qwen": _CONTRACTION + r"|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    "o200k": f"{_LEAD}{_UPPER}*{_LOWER}+{_O200K_SUFFIX}|{_LEAD}{_UPPER}+{_LOWER}*{_O200K_SUFFIX}"
    r"|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    "tekken": f"{_LEAD}{_UPPER}*{_LOWER}+|{_LEAD}{_UPPER}+{_LOWER}*"
    r"|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    # As published: contractions in lower case only, no end anchor.
    "gpt2": r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+",
}
COMPILED = {k: regex.compile(v) for k, v in PATTERNS.items()}

# Built-in encodings: vocabulary file, scanner, NFC.
BUILTINS = {
    "cl100k_base": ("cl100k.vocab", "cl100k", False),
    "o200k_base": ("o200k.vocab", "o200k", False),
    "o200k_harmony": ("o200k.vocab", "o200k", False),
    "llama3": ("llama3.vocab", "llama3", False),
    "qwen3": ("qwen3.vocab", "qwen", True),
    "r50k_base": ("r50k.vocab", "gpt2", False),
    "p50k_base": ("p50k.vocab", "gpt2", False),
}


def read_vocab(path: Path) -> dict[bytes, int]:
    """Reads a .vocab file: u32 count, then (u16 length, bytes, u32 rank) records."""
    data = path.read_bytes()
    (count,) = struct.unpack_from("<I", data, 0)
    pos = 4
    ranks: dict[bytes, int] = {}
    for _ in range(count):
        (length,) = struct.unpack_from("<H", data, pos)
        token = data[pos + 2 : pos + 2 + length]
        (rank,) = struct.unpack_from("<I", data, pos + 2 + length)
        pos += 6 + length
        ranks.setdefault(token, rank)
        ranks[token] = min(ranks[token], rank)
    return ranks


def nfc_keeping_malformed_bytes(data: bytes) -> bytes:
    """NFC of the well-formed UTF-8 stretches of data, every malformed byte kept
    as it is (surrogateescape makes each one a lone surrogate, a starter that
    composes with nothing)."""
    import unicodedata2

    text = data.decode("utf-8", "surrogateescape")
    return unicodedata2.normalize("NFC", text).encode("utf-8", "surrogateescape")


def bpe_merge_loop(ranks: dict[bytes, int], piece: bytes) -> list[int]:
    if piece in ranks:
        return [ranks[piece]]
    parts = [piece[i : i + 1] for i in range(len(piece))]
    while len(parts) > 1:
        best, best_rank = -1, None
        for i in range(len(parts) - 1):
            r = ranks.get(parts[i] + parts[i + 1])
            if r is not None and (best_rank is None or r < best_rank):
                best, best_rank = i, r
        if best < 0:
            break
        parts[best : best + 2] = [parts[best] + parts[best + 1]]
    return [ranks[p] for p in parts]


class ReferenceTokenizer:
    def __init__(self, ranks: dict[bytes, int], scanner: str, nfc: bool = False, id_offset: int = 0):
        self.ranks = ranks
        self.pattern = COMPILED[scanner]
        self.nfc = nfc
        self.id_offset = id_offset
        self._memo: dict[bytes, list[int]] = {}

    def pieces(self, text: str) -> list[str]:
        return self.pattern.findall(text)

    def encode_ordinary(self, text: str) -> list[int]:
        if self.nfc:
            import unicodedata2

            text = unicodedata2.normalize("NFC", text)
        out: list[int] = []
        memo = self._memo
        for piece in self.pattern.findall(text):
            b = piece.encode("utf-8")
            ids = memo.get(b)
            if ids is None:
                ids = [r + self.id_offset for r in bpe_merge_loop(self.ranks, b)]
                if len(memo) < 2_000_000:
                    memo[b] = ids
            out.extend(ids)
        return out


def load_reference(name: str, data_dir: Path) -> ReferenceTokenizer:
    if name in BUILTINS:
        vocab_file, scanner, nfc = BUILTINS[name]
        return ReferenceTokenizer(read_vocab(data_dir / vocab_file), scanner, nfc)
    # An imported encoding: read its definition file.
    settings = {"scanner": "", "nfc": "0", "id_offset": "0"}
    for line in (data_dir / f"{name}.enc").read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings[key] = value
    return ReferenceTokenizer(
        read_vocab(data_dir / f"{name}.vocab"),
        settings["scanner"],
        settings["nfc"] == "1",
        int(settings["id_offset"] or 0),
    )
