"""Reading the documents of one task's input in bounded batches.

Formats, chosen by the file name:

- ".jsonl", ".jsonl.gz", ".jsonl.zst": one JSON object per line, the text in
  a field (default "text"); blank lines are ignored.
- ".parquet": the text in a string column, or a binary one (its values are
  encoded as bytes, like `encode(bytes)`), dictionary-encoded or not.
- ".txt": the whole file is one document, passed on as its bytes so that
  nothing is lost (invalid UTF-8 included).

A batch holds about `batch_bytes` of text (or one document, when a document
is bigger), so the memory a reader needs does not grow with the size of the
shard. A document is always held whole. A Parquet file is read a page at a
time, so a reader also holds one page of the text column, decompressed:
small, unless the writer put many big documents in one page (pyarrow cuts
pages only every `write_batch_size` values, 1024 by default).

A bad document (invalid UTF-8 or JSON, a missing, null or non-string field)
stops the reader with a CorpusError naming the file and line, or is counted
and listed when `skip_bad` is set. Unpaired UTF-16 surrogates, which JSON
escapes such as "\\ud800" can produce, cannot be encoded as UTF-8: each is
replaced by U+FFFD and counted.
"""

from __future__ import annotations

import gzip
import io
import json
import re
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

from ..chat_columns import (conversation_of_row, conversations_of_arrow, json_type, messages_type_error,
                            replace_json_surrogates)
from ..extras import corpus_module
from .errors import CorpusError
from .storage import as_path, open_input

SUFFIXES = {".jsonl": "jsonl", ".jsonl.gz": "jsonl", ".jsonl.zst": "jsonl", ".parquet": "parquet", ".txt": "txt"}
DEFAULT_BATCH_BYTES = 1 << 20  # larger batches cost memory and gain little speed
MAX_LISTED_BAD = 1000

_SURROGATE = re.compile("[\ud800-\udfff]")


def input_kind(path: str | Path) -> str | None:
    """"jsonl", "parquet" or "txt" by the file name; None for anything else."""
    name = str(path).lower()
    for suffix, kind in SUFFIXES.items():
        if name.endswith(suffix):
            return kind
    return None


def shard_stem(path: str | Path) -> str:
    """The file name without its input suffix ("part-0.jsonl.zst" -> "part-0")."""
    name = Path(path).name
    for suffix in sorted(SUFFIXES, key=len, reverse=True):
        if name.lower().endswith(suffix):
            return name[: -len(suffix)]
    return name


@dataclass
class Batch:
    # A list, or an Arrow array of strings or bytes (a Parquet column without
    # bad rows), which the encoder reads in place: see encode_texts.
    texts: list[str | bytes] | object
    kept: dict[str, list] = field(default_factory=dict)
    position: int = 0  # bytes of the input file consumed so far
    text_bytes: int = 0
    # Conversations (--chat): where(i) is the line or row of texts[i], for the
    # errors the renderer finds in them.
    where: object = None

    def values(self) -> list[str | bytes]:
        """The texts as Python values (for tests and tools; the job never makes them)."""
        return self.texts if isinstance(self.texts, list) else self.texts.to_pylist()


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


def replace_surrogates(text: str) -> tuple[str, int]:
    """`text` with each unpaired surrogate replaced by U+FFFD, and their number."""
    return _SURROGATE.subn("\ufffd", text)


def read_batches(
    path: str | Path,
    stats: ReadStats,
    *,
    field_name: str = "text",
    column: str = "text",
    keep: tuple[str, ...] = (),
    skip_bad: bool = False,
    batch_bytes: int = DEFAULT_BATCH_BYTES,
    span=None,
    chat=None,
) -> Iterator[Batch]:
    """The documents of `path` (a local path or an object-store URI), or of the
    part of it `span` (an InputSpan) names. With `chat` (ChatSettings), each
    document is a conversation (see fennimar.chat_columns)."""
    path = as_path(path)
    kind = input_kind(path.name)
    try:
        size = path.stat().st_size
    except OSError as exc:
        raise CorpusError(f"fennimar: cannot read {path}: {exc.strerror}") from None
    if size == 0:
        raise CorpusError(f"fennimar: {path} is empty")
    if span is not None and span.whole_file:
        span = None
    if kind == "jsonl":
        yield from _jsonl_batches(path, stats, field_name, keep, skip_bad, batch_bytes, span, chat)
    elif kind == "parquet":
        yield from _parquet_batches(path, stats, column, keep, skip_bad, batch_bytes, span, chat)
    elif kind == "txt" and chat is not None:
        raise CorpusError(f"fennimar: {path}: --chat reads conversations from jsonl or Parquet, not .txt")
    elif kind == "txt":
        try:
            data = path.read_bytes()
        except OSError as exc:
            raise CorpusError(f"fennimar: cannot read {path}: {exc.strerror or exc}") from None
        yield Batch([data], {}, size, len(data))
    else:
        raise CorpusError(f"fennimar: {path}: unknown input format (expected {', '.join(SUFFIXES)})")


# ---------------------------------------------------------------- jsonl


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


def _jsonl_batches(path, stats, field_name, keep, skip_bad, batch_bytes, span=None, chat=None) -> Iterator[Batch]:
    """Blocks of whole lines, about `batch_bytes` each, parsed by Arrow's JSON
    reader; a block it refuses (or one that may hold surrogate escapes) is
    parsed line by line, which finds and names its bad documents.

    With a `span` (of an uncompressed file), the lines that start in its byte
    range. Line numbers in messages count from the file's start: the lines
    before the range are counted only when a message needs them."""
    try:
        raw = open_input(path)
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
            with open_input(self._path) as f:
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
        column = table.column(field_name)
        if column.null_count:
            return None
        texts = column.to_pylist()
        kept = {k: table.column(k).to_pylist() for k in keep}
    except (pa.ArrowException, UnicodeDecodeError):
        return None
    return Batch(texts, kept, 0, sum(map(len, texts)))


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
    batch = Batch(texts, kept, 0, sum(map(len, texts)))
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
            raise ValueError(f'no field "{field_name}"')
        raise ValueError(f'field "{field_name}" is {json_type(value)}, not a string')
    return value


def _kept_value(value) -> str | None:
    """A kept jsonl field as text: strings as they are, other values as JSON."""
    if value is None or isinstance(value, str):
        return value
    return json.dumps(value, ensure_ascii=False, sort_keys=True)


# ---------------------------------------------------------------- parquet


def duplicate_column_error(path, schema, name: str) -> None:
    """Refuses a column name the file holds more than once (which of them would be meant?)."""
    count = len(schema.get_all_field_indices(name))
    if count > 1:
        raise CorpusError(f'fennimar: {path}: the column "{name}" appears {count} times')


# A Parquet reader reads and decompresses a page at a time through a buffer of
# this size, instead of reading a row group's whole column chunk at once.
PARQUET_READ_BUFFER = 1 << 20


def _parquet_batches(path, stats, column, keep, skip_bad, batch_bytes, span=None, chat=None) -> Iterator[Batch]:
    if isinstance(path, Path):
        yield from _parquet_file_batches(path, path, stats, column, keep, skip_bad, batch_bytes, span, chat)
        return
    with open_input(path) as source:
        yield from _parquet_file_batches(path, source, stats, column, keep, skip_bad, batch_bytes, span, chat)


def _parquet_file_batches(path, source, stats, column, keep, skip_bad, batch_bytes, span=None,
                          chat=None) -> Iterator[Batch]:
    """Slices of about `batch_bytes` of text, whatever the file's row groups:
    a row group of many big documents is read a few rows at a time (one row
    when a row is bigger than `batch_bytes`). With a `span`, only its row
    groups; row numbers in messages count from the file's first row."""
    pa = corpus_module("pyarrow")
    pq = corpus_module("pyarrow.parquet")

    from ..arrow import is_text_type

    try:
        pf = pq.ParquetFile(source, buffer_size=PARQUET_READ_BUFFER, pre_buffer=False)
    except (pa.ArrowException, OSError) as exc:
        raise CorpusError(f"fennimar: {path}: not a readable Parquet file: {exc}") from None
    schema = pf.schema_arrow
    for name in (column, *keep):
        if name not in schema.names:
            raise CorpusError(f'fennimar: {path}: no column "{name}" (columns: {", ".join(schema.names)})')
        duplicate_column_error(path, schema, name)
    text_type = schema.field(column).type
    tools = []  # the column of each conversation's tools, when it has one
    if chat is not None:
        error = messages_type_error(text_type)
        if error is not None:
            raise CorpusError(f'fennimar: {path}: column "{column}" {error}')
        if chat.tools_field is not None or chat.tools in schema.names:
            if chat.tools not in schema.names:
                raise CorpusError(f'fennimar: {path}: no column "{chat.tools}" (columns: {", ".join(schema.names)})')
            duplicate_column_error(path, schema, chat.tools)
            tools = [chat.tools]
    elif not is_text_type(text_type):
        raise CorpusError(f'fennimar: {path}: column "{column}" holds {text_type}, not strings')
    meta = pf.metadata
    if meta.num_rows == 0:
        raise CorpusError(f"fennimar: {path} holds no rows")
    groups = range(meta.num_row_groups)
    row = 0
    size = path.stat().st_size
    rows_total = meta.num_rows
    if span is not None:
        groups = range(*span.row_groups)
        row = span.first_row
        size = span.bytes
        rows_total = sum(meta.row_group(g).num_rows for g in groups)
    first_row = row
    try:
        for group in groups:
            rows = meta.row_group(group).num_rows
            if rows == 0:
                continue
            text_size = _column_chunk_bytes(meta.row_group(group), column)
            rows_per_batch = max(1, min(65536, batch_bytes * rows // max(1, text_size)))
            for record_batch in pf.iter_batches(batch_size=rows_per_batch, row_groups=[group],
                                                columns=[column, *keep, *tools], use_threads=False):
                texts = record_batch.column(0)
                if chat is None and _encodable_in_place(texts):
                    row += len(texts)
                    kept = {k: record_batch.column(1 + i) for i, k in enumerate(keep)}
                    pc = corpus_module("pyarrow.compute")
                    text_bytes = pc.sum(pc.binary_length(texts)).as_py() or 0
                    yield Batch(texts, kept, size * (row - first_row) // max(1, rows_total), text_bytes)
                    continue
                if chat is None:
                    values = _column_texts(record_batch.column(0), row, path, stats, skip_bad)
                else:
                    values = conversations_of_arrow(
                        texts, record_batch.column(1 + len(keep)) if tools else None,
                        bad=lambda i, reason, first=row: stats.bad({"row": first + i}, reason, path, skip_bad))
                kept_cols = {k: record_batch.column(1 + i) for i, k in enumerate(keep)}
                good = [i for i, value in enumerate(values) if value is not None]
                texts = [values[i] for i in good]
                kept = {k: (col if len(good) == len(values) else col.take(good)) for k, col in kept_cols.items()}
                batch = Batch(texts, kept, 0, sum(map(len, texts)),
                              where=lambda i, first=row, good=good: {"row": first + good[i]})
                row += len(values)
                batch.position = size * (row - first_row) // max(1, rows_total)
                yield batch
    except CorpusError:
        raise
    except (pa.ArrowException, OSError) as exc:
        raise CorpusError(f"fennimar: {path}: unreadable Parquet data after row {row}: {exc}") from None


def _encodable_in_place(array) -> bool:
    """Whether the encoder can take a Parquet text column as it is: no nulls
    and, for strings, valid UTF-8 throughout (Arrow's full validation checks
    it); a column with bad rows takes the path that reports each of them."""
    pa = corpus_module("pyarrow")
    types = pa.types
    if array.null_count or not (types.is_string(array.type) or types.is_large_string(array.type)
                                or types.is_binary(array.type) or types.is_large_binary(array.type)):
        return False
    try:
        array.validate(full=True)
    except pa.ArrowInvalid:
        return False
    return True


def encode_texts(tokenizer, texts, with_special: bool):
    """The (tokens, offsets) of a batch's texts on the calling thread: an
    Arrow array read in place, a list as encode_batch reads it."""
    if isinstance(texts, list):
        return tokenizer.encode_batch(texts, threads=1, with_special=with_special)
    lists = tokenizer.encode_arrow(texts, threads=1, with_special=with_special)
    return lists.tokens, lists.offsets


def _column_chunk_bytes(row_group, column: str) -> int:
    """The uncompressed size of a row group's chunks of `column` (a top-level
    column: one chunk, or one per leaf of a nested one such as a list of structs)."""
    chunks = (row_group.column(i) for i in range(row_group.num_columns))
    return sum(c.total_uncompressed_size for c in chunks
               if c.path_in_schema == column or c.path_in_schema.startswith(column + "."))


def _column_texts(array, first_row: int, path: Path, stats: ReadStats, skip_bad: bool) -> list[str | bytes | None]:
    """The texts of a text column (bytes for a binary column); None where a row
    is bad (null or invalid UTF-8)."""
    from ..arrow import text_values

    values, invalid = text_values(array)
    bad = {row: f"invalid UTF-8 at byte {byte}" for row, byte in invalid}
    for i, value in enumerate(values):
        if value is None:
            stats.bad({"row": first_row + i}, bad.get(i, "null text"), path, skip_bad)
    return values
