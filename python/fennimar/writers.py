"""Writers of the data files the extension module reads.

Three formats, all read by `_fennimar` when a Tokenizer is constructed:

- ".vocab": u32 count N (1..262144), then N records of u16 length (1..255),
  the token's bytes and its u32 rank; the ranks are 0..N-1, each once.
- ".special": u32 count (0..4096), then per token its u32 absolute id, a u16
  length (1..64) and the text's bytes.
- ".enc": text lines "scanner=", "nfc=" and "id_offset=".

All integers are little-endian. The encoders check every limit the module
checks, so a file written here always loads. Files are written to a temporary
file in the target directory and renamed into place, so a reader never sees a
half-written file and a failure leaves the old file (or none) behind.
"""

from __future__ import annotations

import contextlib
import os
import struct
import tempfile
from collections.abc import Iterable, Iterator, Sequence
from pathlib import Path

from .catalog import SCANNERS

MAX_VOCAB_TOKENS = 262144
MAX_TOKEN_BYTES = 255
MAX_SPECIAL_TOKENS = 4096
MAX_SPECIAL_BYTES = 64


# ---------------------------------------------------------------- encoders


def encode_vocab(tokens: Sequence[bytes]) -> bytes:
    """The ".vocab" file of `tokens`, where tokens[r] is the byte string of rank r."""
    n = len(tokens)
    if not 1 <= n <= MAX_VOCAB_TOKENS:
        raise ValueError(f"a vocabulary holds 1 to {MAX_VOCAB_TOKENS} tokens, not {n}")
    parts = [struct.pack("<I", n)]
    for rank, token in enumerate(tokens):
        if not 1 <= len(token) <= MAX_TOKEN_BYTES:
            raise ValueError(
                f"token of rank {rank} is {len(token)} bytes long (a token has 1 to {MAX_TOKEN_BYTES} bytes)"
            )
        parts.append(struct.pack("<H", len(token)))
        parts.append(bytes(token))
        parts.append(struct.pack("<I", rank))
    return b"".join(parts)


def encode_special(specials: Iterable[tuple[bytes | str, int]]) -> bytes:
    """The ".special" file of (text, absolute id) pairs, kept in the given order."""
    records = []
    for text, token_id in specials:
        raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
        if not 1 <= len(raw) <= MAX_SPECIAL_BYTES:
            raise ValueError(
                f"special token {raw!r} is {len(raw)} bytes long (a special token has 1 to {MAX_SPECIAL_BYTES} bytes)"
            )
        if not 0 <= token_id <= 0xFFFFFFFF:
            raise ValueError(f"special token {raw!r} has id {token_id}, outside 0..2^32-1")
        records.append(struct.pack("<IH", token_id, len(raw)) + raw)
    if len(records) > MAX_SPECIAL_TOKENS:
        raise ValueError(f"{len(records)} special tokens (at most {MAX_SPECIAL_TOKENS})")
    return struct.pack("<I", len(records)) + b"".join(records)


def encode_definition(scanner: str, nfc: bool, id_offset: int, comment: str | None = None) -> bytes:
    """The ".enc" definition file. `comment` becomes "#" lines at the top."""
    if scanner not in SCANNERS:
        raise ValueError(f"unknown scanner {scanner!r} (one of {', '.join(SCANNERS)})")
    if not 0 <= id_offset <= 0xFFFFFFFF:
        raise ValueError(f"id_offset {id_offset} is outside 0..2^32-1")
    lines = []
    if comment:
        for line in comment.splitlines():
            # The module reads lines of at most 255 bytes; a longer comment
            # line would be split and its second piece taken as a bad line.
            line = line.encode("utf-8")[:200].decode("utf-8", "ignore").rstrip()
            lines.append(f"# {line}".rstrip())
    lines += [f"scanner={scanner}", f"nfc={1 if nfc else 0}", f"id_offset={id_offset}"]
    return ("\n".join(lines) + "\n").encode("utf-8")


# ---------------------------------------------------------------- decoders
# Used to verify files already in place and by the tests; the module's own
# loaders stay the authority on what is accepted.


def decode_vocab(data: bytes) -> list[bytes]:
    """Tokens in rank order from a ".vocab" file's bytes; ValueError when malformed."""
    if len(data) < 4:
        raise ValueError("truncated header")
    (n,) = struct.unpack_from("<I", data, 0)
    if not 1 <= n <= MAX_VOCAB_TOKENS:
        raise ValueError("token count out of range")
    tokens: list[bytes | None] = [None] * n
    pos = 4
    for _ in range(n):
        if pos + 2 > len(data):
            raise ValueError("truncated record")
        (length,) = struct.unpack_from("<H", data, pos)
        pos += 2
        if not 1 <= length <= MAX_TOKEN_BYTES:
            raise ValueError("token length out of range")
        if pos + length > len(data):
            raise ValueError("truncated token bytes")
        token = data[pos : pos + length]
        pos += length
        if pos + 4 > len(data):
            raise ValueError("truncated rank")
        (rank,) = struct.unpack_from("<I", data, pos)
        pos += 4
        if rank >= n:
            raise ValueError("rank out of range")
        if tokens[rank] is not None:
            raise ValueError("duplicate rank")
        tokens[rank] = token
    if pos != len(data):
        raise ValueError("trailing bytes")
    return tokens  # type: ignore[return-value]


def decode_special(data: bytes) -> list[tuple[bytes, int]]:
    """(text, id) pairs from a ".special" file's bytes; ValueError when malformed."""
    if len(data) < 4:
        raise ValueError("truncated header")
    (count,) = struct.unpack_from("<I", data, 0)
    if count > MAX_SPECIAL_TOKENS:
        raise ValueError("too many special tokens")
    out = []
    pos = 4
    for _ in range(count):
        if pos + 6 > len(data):
            raise ValueError("truncated record")
        token_id, length = struct.unpack_from("<IH", data, pos)
        pos += 6
        if not 1 <= length <= MAX_SPECIAL_BYTES:
            raise ValueError("special token length out of range")
        if pos + length > len(data):
            raise ValueError("truncated text")
        out.append((data[pos : pos + length], token_id))
        pos += length
    return out


# ---------------------------------------------------------------- atomic files


@contextlib.contextmanager
def staged_files(directory: str | os.PathLike[str]) -> Iterator["Stage"]:
    """Collects files to write in `directory` and puts them all in place at the end.

    Every file is first written in full to a temporary file beside its target.
    Only when the block finishes without an exception are the temporary files
    renamed over their targets, in the order they were added; on an exception
    they are all deleted and no target is touched.
    """
    stage = Stage(Path(directory))
    try:
        yield stage
        stage.commit()
    finally:
        stage.discard()


class Stage:
    def __init__(self, directory: Path) -> None:
        self.directory = directory
        self._pending: list[tuple[str, Path]] = []

    def add(self, file_name: str, data: bytes) -> None:
        self.directory.mkdir(parents=True, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=f".{file_name}.", suffix=".tmp", dir=self.directory)
        self._pending.append((tmp, self.directory / file_name))
        # Data files are shared, readable data like any other installed file.
        os.chmod(tmp, 0o644)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())

    def commit(self) -> None:
        while self._pending:
            tmp, target = self._pending[0]
            os.replace(tmp, target)
            self._pending.pop(0)

    def discard(self) -> None:
        for tmp, _ in self._pending:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(tmp)
        self._pending.clear()


def write_atomically(path: str | os.PathLike[str], data: bytes) -> None:
    """Writes `data` to `path` through a temporary file and a rename."""
    path = Path(path)
    with staged_files(path.parent) as stage:
        stage.add(path.name, data)


def write_vocab(path: str | os.PathLike[str], tokens: Sequence[bytes]) -> None:
    write_atomically(path, encode_vocab(tokens))


def write_special(path: str | os.PathLike[str], specials: Iterable[tuple[bytes | str, int]]) -> None:
    write_atomically(path, encode_special(specials))


def write_definition(
    path: str | os.PathLike[str], scanner: str, nfc: bool, id_offset: int, comment: str | None = None
) -> None:
    write_atomically(path, encode_definition(scanner, nfc, id_offset, comment))
