"""Tokenizing one input shard into one output shard: the unit of work every
engine runs, in whatever process or machine it lands on."""

from __future__ import annotations

from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from ..integrity import sha256_of_file
from .errors import CorpusError
from .options import JobOptions
from .pipeline import prefetched
from .readers import ReadStats, duplicate_column_error, input_kind, read_batches
from .storage import ObjectPath, as_path, set_storage_options
from .writers import open_writer, output_files

# progress(documents, input bytes, tokens) after every batch
Progress = Callable[[int, int, int], None]


@dataclass(frozen=True)
class ShardTask:
    input: str  # absolute path or URI of the input shard
    stem: str  # output name without extension, relative to output_dir
    output_dir: str  # absolute path or URI
    options: JobOptions
    # The object stores' options and environment, for a worker process or machine
    # that did not inherit them (not in the manifest).
    storage_options: dict = field(default_factory=dict)
    storage_environment: dict = field(default_factory=dict)


def add_markers(tokens: np.ndarray, offsets: np.ndarray, bos: int | None, eos: int | None):
    """Each document's tokens with `bos` before and `eos` after (when given)."""
    k = (bos is not None) + (eos is not None)
    if k == 0:
        return tokens, offsets
    n = len(offsets) - 1
    new_offsets = offsets + np.arange(n + 1, dtype=np.int64) * k
    out = np.empty(int(new_offsets[-1]), dtype=np.uint32)
    body = np.ones(len(out), dtype=bool)
    if bos is not None:
        out[new_offsets[:-1]] = bos
        body[new_offsets[:-1]] = False
    if eos is not None:
        out[new_offsets[1:] - 1] = eos
        body[new_offsets[1:] - 1] = False
    out[body] = tokens
    return out, new_offsets


def _kept_schema(task: ShardTask, kind: str) -> list:
    import pyarrow as pa

    keep = task.options.keep
    if not keep:
        return []
    if kind == "txt":
        raise CorpusError(f"fennimar: {task.input}: --keep needs jsonl or Parquet input")
    if kind == "parquet":
        import pyarrow.parquet as pq

        source = as_path(task.input)
        if isinstance(source, ObjectPath):
            with source.open() as f:
                schema = pq.read_schema(f)
        else:
            schema = pq.read_schema(task.input)
        missing = [k for k in keep if k not in schema.names]
        if missing:
            raise CorpusError(f'fennimar: {task.input}: no column "{missing[0]}" (columns: {", ".join(schema.names)})')
        for k in keep:
            duplicate_column_error(task.input, schema, k)
        return [schema.field(k) for k in keep]
    return [pa.field(k, pa.string()) for k in keep]


def run_shard(task: ShardTask, tokenizer, progress: Progress | None = None) -> dict:
    """Tokenizes `task.input` into its output files; returns the shard's manifest record."""
    if task.storage_options or task.storage_environment:
        set_storage_options(task.storage_options, task.storage_environment)
    path = as_path(task.input)
    destination = as_path(task.output_dir)
    if isinstance(destination, ObjectPath):
        # Written on local disk, then each file uploaded whole by the writer's commit.
        with tempfile.TemporaryDirectory(prefix="fennimar-shard-") as staging:
            return _run_shard(task, tokenizer, progress, path, Path(staging), destination)
    return _run_shard(task, tokenizer, progress, path, destination, None)


def _run_shard(task: ShardTask, tokenizer, progress: Progress | None, path, output_dir: Path,
               destination: ObjectPath | None) -> dict:
    options = task.options
    kind = input_kind(path.name)
    stats = ReadStats()
    try:
        input_stat = path.stat()
        # An object's ETag identifies its content without reading it twice.
        input_sha256 = sha256_of_file(path) if isinstance(path, Path) else None
    except OSError as exc:
        raise CorpusError(f"fennimar: cannot read {path}: {exc.strerror}") from None
    try:
        kept_schema = _kept_schema(task, kind) if options.format == "parquet" else []
    except OSError as exc:
        raise CorpusError(f"fennimar: {path}: not a readable Parquet file: {exc}") from None
    target = (destination or output_dir) / output_files(options.format, task.stem)[0]
    try:
        writer = open_writer(options.format, output_dir, task.stem, kept_schema)
        writer.destination = destination
    except OSError as exc:
        raise CorpusError(f"fennimar: cannot write {target}: {exc.strerror or exc}") from None
    documents = tokens_total = position = 0
    # Three stages overlap: reading the next batch (a thread), encoding this
    # one (here, without the GIL) and writing the previous one (a thread).
    try:
        batches = read_batches(path, stats, field_name=options.field, column=options.column, keep=options.keep,
                               skip_bad=options.skip_bad, batch_bytes=options.batch_bytes)
        with ThreadPoolExecutor(1, thread_name_prefix="fennimar-write") as write_thread:
            writing = None
            for batch in prefetched(batches):
                tokens, offsets = tokenizer.encode_batch(batch.texts, threads=1, with_special=options.allow_special)
                tokens, offsets = add_markers(tokens, offsets, options.bos_id, options.eos_id)
                if writing is not None:
                    writing.result()
                writing = write_thread.submit(writer.write, tokens, offsets, batch.kept)
                documents += len(batch.texts)
                tokens_total += len(tokens)
                if progress is not None:
                    progress(len(batch.texts), batch.position - position, len(tokens))
                position = batch.position
            if writing is not None:
                writing.result()
        if isinstance(path, ObjectPath) and path.stat().etag != input_stat.etag:
            raise CorpusError(f"fennimar: {path} was replaced while it was read; run the same command again")
        files = writer.commit()
    except CorpusError:
        writer.discard()
        raise
    except OSError as exc:
        writer.discard()
        raise CorpusError(
            f"fennimar: writing {target} failed: {exc.strerror or exc} (while tokenizing {path}; "
            f"finished shards are kept)"
        ) from None
    except BaseException:
        writer.discard()
        raise
    identity = {"input_etag": input_stat.etag} if isinstance(path, ObjectPath) else {}
    return {
        "input": str(path),
        "input_bytes": input_stat.st_size,
        # The input's identity: a resumed job redoes a shard whose input changed.
        "input_mtime_ns": input_stat.st_mtime_ns,
        "input_sha256": input_sha256,
        **identity,
        "documents": documents,
        "tokens": tokens_total,
        "surrogates_replaced": stats.surrogates_replaced,
        "bad_documents": stats.bad_count,
        "bad_documents_listed": stats.bad_listed,
        "files": files,
    }
