"""What every reader yields (`Batch`, with `ReadStats` beside it), and reading
jsonl inputs (".jsonl", ".jsonl.gz", ".jsonl.zst"; readers.py says what a
document is and picks the reader): blocks of whole lines parsed by Arrow's
JSON reader, a block with a bad line parsed line by line, which names the
line; the lines a task of a cut file owns (`LineRange`); zstd frames one
after another, noticing a file cut short."""

from __future__ import annotations

import gzip
import io
import json
import re
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

from ..arrow_text_types import is_text_type, text_bytes
from ..chat_columns import conversation_of_row, json_type, replace_json_surrogates
from ..extras import corpus_module
from ..shown import quoted
from .errors import CorpusError

MAX_LISTED_BAD = 1000
_SURROGATE = re.compile("[\ud800-\udfff]")


@dataclass
class Batch:
    # A list, or an Arrow array of strings or bytes (a Parquet column or a jsonl block without
    # bad rows), which the encoder reads in place: see encode_texts.
    texts: list[str | bytes] | object
    kept: dict[str, list] = field(default_factory=dict)
    position: int = 0  # bytes of the input file consumed so far
    text_bytes: int = 0  # UTF-8 bytes of the texts (what the job's summary counts): text_bytes_of
    # Conversations (--chat): where(i) is the line or row of texts[i], for the
    # errors the renderer finds in them.
    where: object = None

    def values(self) -> list[str | bytes]:
        """The texts as Python values (for tests and tools; the job never makes them)."""
        return self.texts if isinstance(self.texts, list) else self.texts.to_pylist()


def text_bytes_of(values) -> int:
    """The UTF-8 bytes of texts (str, or bytes as they are) or of conversations
    (the strings in their messages and tools; keys and numbers are not text)."""
    total = 0
    for value in values:
        if isinstance(value, bytes):
            total += len(value)
        elif isinstance(value, str):
            # isascii() is a flag lookup: no copy for the common case.
            total += len(value) if value.isascii() else len(value.encode("utf-8", "surrogatepass"))
        elif isinstance(value, dict):
            total += text_bytes_of(value.values())
        elif isinstance(value, (list, tuple)):
            total += text_bytes_of(value)
    return total


@dataclass
class ReadStats:
    """What a reader saw besides the documents it passed on."""

    surrogates_replaced: int = 0
    bad_count: int = 0
    bad_listed: list[dict] = field(default_factory=list)

    def bad(self, where: dict, reason: str, path: Path, skip_bad: bool) -> None:
        if not skip_bad:
            place = ", ".join(f"{k} {v}" for k, v in where.items())
            raise CorpusError(f"fennimar: {path}, {place}: {reason} (use --skip-bad to skip such documents)")
        self.bad_count += 1
        if len(self.bad_listed) < MAX_LISTED_BAD:
            self.bad_listed.append({**where, "reason": reason})


def encodable_in_place(array) -> bool:
    """Whether the encoder can take an Arrow text column (of Parquet, or of Arrow's
    JSON reader, which does not check UTF-8) as it is: no nulls, valid UTF-8; a
    column with bad rows takes the path that reports each of them."""
    return is_text_type(array.type) and not array.null_count and _valid_utf8(array)


def _valid_utf8(array) -> bool:
    """No invalid UTF-8 in a string array (Arrow's full validation checks it; nulls allowed)."""
    pa = corpus_module("pyarrow")
    try:
        array.validate(full=True)
    except pa.ArrowInvalid:
        return False
    return True


def replace_surrogates(text: str) -> tuple[str, int]:
    """`text` with each unpaired surrogate replaced by U+FFFD, and their number."""
    return _SURROGATE.subn("\ufffd", text)

def _open_decompressed(path: Path, raw: io.BufferedReader) -> io.BufferedIOBase:
    name = path.name.lower()
    if name.endswith(".gz"):
        return gzip.GzipFile(fileobj=raw, mode="rb")
    if name.endswith(".zst"):
        corpus_module("zstandard")

        return io.BufferedReader(_ZstdStream(raw), 1 << 20)
    return raw


class _ZstdStream(io.RawIOBase):
    """Decompressed zstd frames, one after another, that notices a file cut
    short inside a frame (zstandard's own stream reader ends quietly there)."""

    def __init__(self, raw: io.BufferedReader):
        zstandard = corpus_module("zstandard")

        self._raw = raw
        self._dctx = zstandard.ZstdDecompressor()
        self._frame = self._dctx.decompressobj()
        self._in_frame = False
        self._out = memoryview(b"")

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        while not self._out:
            chunk = self._raw.read(1 << 18)
            if not chunk:
                if self._in_frame:
                    raise EOFError("the file ends inside a zstd frame")
                return 0
            self._out = memoryview(self._feed(chunk))
        n = min(len(buffer), len(self._out))
        buffer[:n] = self._out[:n]
        self._out = self._out[n:]
        return n

    def _feed(self, chunk: bytes) -> bytes:
        zstandard = corpus_module("zstandard")

        parts = []
        try:
            while chunk:
                parts.append(self._frame.decompress(chunk))
                self._in_frame = not self._frame.eof
                if not self._frame.eof:
                    break
                chunk = self._frame.unused_data
                self._frame = self._dctx.decompressobj()
        except zstandard.ZstdError as exc:
            raise ValueError(f"damaged zstd data: {exc}") from None
        return b"".join(parts)


def jsonl_batches(path, stats, field_name, keep, skip_bad, batch_bytes, span=None, chat=None) -> Iterator[Batch]:
    """Blocks of whole lines, about `batch_bytes` each, parsed by Arrow's JSON
    reader; a block it refuses (or one that may hold surrogate escapes) is
    parsed line by line, which finds and names its bad documents.

    With a `span` (of an uncompressed file), the lines that start in its byte
    range. Line numbers in messages count from the file's start: the lines
    before the range are counted only when a message needs them."""
    try:
        raw = path.open_read()
    except OSError as exc:
        raise CorpusError(f"fennimar: cannot read {path}: {exc.strerror}") from None
    with raw:
        if span is None:
            stream = _open_decompressed(path, raw)
            offset = 0  # decompressed bytes before the current block
            lines_before = _LinesBefore(path, 0)
        else:
            stream = LineRange(raw, *span.byte_range)
            offset = stream.start
            lines_before = _LinesBefore(path, stream.start)
        start = raw.tell()
        lineno = 0  # lines of this task before the current block
        try:
            for block in _line_blocks(stream, batch_bytes):
                batch = _parse_block_fast(block, field_name, keep) if chat is None else None
                if batch is None:
                    batch = _parse_block_by_line(block, lineno, offset, path, stats, field_name, keep, skip_bad,
                                                 lines_before, chat)
                batch.position = raw.tell() - start
                lineno += block.count(b"\n")
                offset += len(block)
                yield batch
        except CorpusError:
            raise
        except (EOFError, OSError, ValueError) as exc:
            # Damaged or truncated compressed data.
            what = "zstd" if path.name.lower().endswith(".zst") else "gzip"
            raise CorpusError(
                f"fennimar: {path}: unreadable {what} data after line {lines_before() + lineno} (byte {offset}): {exc}"
            ) from None


class _LinesBefore:
    """The number of lines before byte `start` of a file, counted on first use."""

    def __init__(self, path: Path, start: int):
        self._path = path
        self._start = start
        self._count: int | None = 0 if start == 0 else None

    def __call__(self) -> int:
        if self._count is None:
            count = 0
            with self._path.open_read() as f:
                left = self._start
                while left > 0:
                    block = f.read(min(left, 1 << 20))
                    if not block:
                        break
                    count += block.count(b"\n")
                    left -= len(block)
            self._count = count
        return self._count


class LineRange(io.RawIOBase):
    """The lines of a file that start in [start, stop): from the first line
    start at or after `start` to the end of the line holding byte stop - 1."""

    def __init__(self, raw, start: int, stop: int):
        self._raw = raw
        if start > 0:
            raw.seek(start - 1)
            raw.readline()  # the rest of the line that started before the range
        self.start = raw.tell()
        self._stop = stop
        self._done = self.start >= stop

    def readable(self) -> bool:
        return True

    def read(self, size: int = -1) -> bytes:
        if self._done:
            return b""
        position = self._raw.tell()
        if position < self._stop:
            want = self._stop - position if size < 0 else min(size, self._stop - position)
            data = self._raw.read(want)
            if not data:
                self._done = True
            elif self._raw.tell() >= self._stop and not data.endswith(b"\n"):
                data += self._raw.readline()  # the range's last line, to its end
                self._done = True
            elif self._raw.tell() >= self._stop:
                self._done = True
            return data
        self._done = True
        return b""


def _line_blocks(stream, batch_bytes: int) -> Iterator[bytes]:
    """The stream in blocks of whole lines (the last one may lack its line feed)."""
    parts: list[bytes] = []
    while True:
        chunk = stream.read(batch_bytes)
        if not chunk:
            if parts:
                yield b"".join(parts)
            return
        cut = chunk.rfind(b"\n") + 1
        if cut == 0:  # a line longer than a block
            parts.append(chunk)
            continue
        parts.append(chunk[:cut])
        yield b"".join(parts)
        parts = [chunk[cut:]] if cut < len(chunk) else []


def _parse_block_fast(block: bytes, field_name: str, keep: tuple[str, ...]) -> Batch | None:
    """The block's documents, or None when the block needs a closer look."""
    pa = corpus_module("pyarrow")
    pa_json = corpus_module("pyarrow.json")

    if b"\\ud" in block or b"\\uD" in block:
        return None  # maybe unpaired surrogates, which the line parser replaces
    schema = pa.schema([(name, pa.string()) for name in dict.fromkeys((field_name, *keep))])
    try:
        table = pa_json.read_json(
            io.BytesIO(block),
            read_options=pa_json.ReadOptions(use_threads=False, block_size=len(block) + 1),
            parse_options=pa_json.ParseOptions(explicit_schema=schema, unexpected_field_behavior="ignore"),
        )
        # One chunk (the block is one Arrow block): the encoder reads its buffers
        # in place, with no Python string per document.
        texts = table.column(field_name).combine_chunks()
        kept = {k: table.column(k).combine_chunks() for k in keep}
    except pa.ArrowException:
        return None
    if not encodable_in_place(texts) or not all(_valid_utf8(column) for column in kept.values()):
        return None
    return Batch(texts, kept, 0, text_bytes(texts))


def _parse_block_by_line(block, first_line, first_offset, path, stats, field_name, keep, skip_bad,
                         lines_before=lambda: 0, chat=None) -> Batch:
    """`first_line` counts the lines before the block from where the reader
    started; `lines_before()` gives the lines of the file before that."""
    texts: list[str] = []
    numbers: list[int] = []  # the line of each text, counted as `first_line` is
    kept: dict[str, list] = {k: [] for k in keep}
    offset = first_offset  # decompressed byte offset of the current line
    lines = block.split(b"\n")
    if not lines[-1]:
        lines.pop()
    for lineno, line in enumerate(lines, first_line + 1):
        # The file's line number; the lines before the reader's start are counted only for a bad line.
        def where(lineno=lineno) -> dict:
            return {"line": lines_before() + lineno}

        line_start = offset
        offset += len(line) + 1
        if not line.strip():
            continue
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError as exc:
            stats.bad(where(), f"invalid UTF-8 at byte {line_start + exc.start}", path, skip_bad)
            continue
        try:
            obj = json.loads(text)
        except json.JSONDecodeError as exc:
            stats.bad(where(), f"invalid JSON ({exc.msg}, column {exc.colno})", path, skip_bad)
            continue
        try:
            value = _text_of(obj, field_name) if chat is None else conversation_of_row(obj, chat, field_name)
        except ValueError as exc:
            stats.bad(where(), str(exc), path, skip_bad)
            continue
        if "\\u" in text:
            value, n = replace_surrogates(value) if chat is None else replace_json_surrogates(value)
            stats.surrogates_replaced += n
        texts.append(value)
        numbers.append(lineno)
        for k in keep:
            kept[k].append(_kept_value(obj.get(k) if isinstance(obj, dict) else None))
    batch = Batch(texts, kept, 0, text_bytes_of(texts))
    if chat is not None:
        batch.where = lambda i: {"line": lines_before() + numbers[i]}
    return batch


def _text_of(obj, field_name: str) -> str:
    """The text of a parsed jsonl line; ValueError saying why there is none."""
    if not isinstance(obj, dict):
        raise ValueError("not a JSON object")
    value = obj.get(field_name)
    if not isinstance(value, str):
        if field_name not in obj:
            raise ValueError(f"no field {quoted(field_name)}")
        raise ValueError(f"field {quoted(field_name)} is {json_type(value)}, not a string")
    return value


def _kept_value(value) -> str | None:
    """A kept jsonl field as text: strings as they are, other values as JSON."""
    if value is None or isinstance(value, str):
        return value
    return json.dumps(value, ensure_ascii=False, sort_keys=True)
