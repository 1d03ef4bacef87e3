"""Builds small encodings in a temporary directory, written byte by byte here
(independently of the package's own writers) so the tests also check the file
formats the module reads."""

from __future__ import annotations

import shutil
import struct
from pathlib import Path

from repo_paths import REPO

TABLES = REPO / "python" / "fennimar" / "tables"


def write_vocab(path: Path, tokens: list[bytes]) -> None:
    """Token i gets rank i."""
    out = bytearray(struct.pack("<I", len(tokens)))
    for rank, tok in enumerate(tokens):
        out += struct.pack("<H", len(tok)) + tok + struct.pack("<I", rank)
    path.write_bytes(bytes(out))


def write_special(path: Path, specials: list[tuple[bytes, int]]) -> None:
    out = bytearray(struct.pack("<I", len(specials)))
    for text, tid in specials:
        out += struct.pack("<IH", tid, len(text)) + text
    path.write_bytes(bytes(out))


def train_merges(corpus: bytes, merges: int) -> list[bytes]:
    """A deterministic byte-level BPE trainer: the 256 single bytes, then the
    most frequent adjacent pair of the corpus words, one merge at a time."""
    tokens = [bytes([b]) for b in range(256)]
    words = [[bytes([b]) for b in w] for w in corpus.split(b" ") if w]
    for _ in range(merges):
        counts: dict[tuple[bytes, bytes], int] = {}
        for w in words:
            for a, b in zip(w, w[1:]):
                counts[(a, b)] = counts.get((a, b), 0) + 1
        if not counts:
            break
        (a, b), _ = max(counts.items(), key=lambda kv: (kv[1], kv[0]))
        merged = a + b
        tokens.append(merged)
        new_words = []
        for w in words:
            i, nw = 0, []
            while i < len(w):
                if i + 1 < len(w) and w[i] == a and w[i + 1] == b:
                    nw.append(merged)
                    i += 2
                else:
                    nw.append(w[i])
                    i += 1
            new_words.append(nw)
        words = new_words
    return tokens


TRAINING_TEXT = (
    "the quick brown fox jumps over the lazy dog hello world hello there "
    "encoding tokens with byte pair encoding is the thing we do in this test "
    "特 殊 中文 中文字 文字 héllo naïve café"
).encode("utf-8")


def make_encoding(
    directory: Path,
    name: str = "tiny",
    *,
    scanner: str = "cl100k",
    id_offset: int = 0,
    specials: list[tuple[bytes, int]] | None = None,
    nfc: bool = False,
    merges: int = 120,
) -> list[bytes]:
    """Writes name.vocab/.special/.enc plus the shared tables; returns the tokens by rank."""
    for table in ("uniclass.bin", "uniclass_o200k.bin", "nfc.bin"):
        if (TABLES / table).exists():
            shutil.copy(TABLES / table, directory / table)
    tokens = train_merges(TRAINING_TEXT, merges)
    write_vocab(directory / f"{name}.vocab", tokens)
    if specials is not None:
        write_special(directory / f"{name}.special", specials)
    lines = [f"scanner={scanner}", f"id_offset={id_offset}"]
    if nfc:
        lines.append("nfc=1")
    (directory / f"{name}.enc").write_text("\n".join(lines) + "\n")
    return tokens
