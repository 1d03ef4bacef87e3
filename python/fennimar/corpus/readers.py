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

from collections.abc import Iterator
from pathlib import Path

from ..arrow_text_types import text_bytes
from ..chat_columns import conversations_of_arrow, messages_type_error
from ..extras import corpus_module
from .errors import CorpusError
from .jsonl_reader import Batch, ReadStats, encodable_in_place, jsonl_batches, text_bytes_of
from .place import place_of

SUFFIXES = {".jsonl": "jsonl", ".jsonl.gz": "jsonl", ".jsonl.zst": "jsonl", ".parquet": "parquet", ".txt": "txt"}
DEFAULT_BATCH_BYTES = 1 << 20  # larger batches cost memory and gain little speed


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
    path = place_of(path)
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
        yield from jsonl_batches(path, stats, field_name, keep, skip_bad, batch_bytes, span, chat)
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
    with path.arrow_source() as source:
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
                if chat is None and encodable_in_place(texts):
                    row += len(texts)
                    kept = {k: record_batch.column(1 + i) for i, k in enumerate(keep)}
                    yield Batch(texts, kept, size * (row - first_row) // max(1, rows_total), text_bytes(texts))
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
                batch = Batch(texts, kept, 0, text_bytes_of(texts),
                              where=lambda i, first=row, good=good: {"row": first + good[i]})
                row += len(values)
                batch.position = size * (row - first_row) // max(1, rows_total)
                yield batch
    except CorpusError:
        raise
    except (pa.ArrowException, OSError) as exc:
        raise CorpusError(f"fennimar: {path}: unreadable Parquet data after row {row}: {exc}") from None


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
