"""Tokenizing one input shard into one output shard: the unit of work every
engine runs, in whatever process or machine it lands on."""

from __future__ import annotations

import os
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ..extras import corpus_module
from .errors import CorpusError
from .pipeline import prefetched
from .readers import DEFAULT_BATCH_BYTES, ReadStats, input_kind, read_batches
from .writers import open_writer, output_files

# progress(documents, input bytes, tokens) after every batch
Progress = Callable[[int, int, int], None]


@dataclass(frozen=True)
class ShardTask:
    input: str  # absolute path of the input shard
    stem: str  # output name without extension, relative to output_dir
    output_dir: str
    fmt: str = "parquet"
    field: str = "text"
    column: str = "text"
    keep: tuple[str, ...] = ()
    bos: int | None = None
    eos: int | None = None
    allow_special: bool = False
    skip_bad: bool = False
    batch_bytes: int = DEFAULT_BATCH_BYTES
    # Tests of lost workers: the first attempt to see this path missing
    # creates it and dies after its first batch.
    die_once_marker: str | None = None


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
    pa = corpus_module("pyarrow")

    if not task.keep:
        return []
    if kind == "txt":
        raise CorpusError(f"fennimar: {task.input}: --keep needs jsonl or Parquet input")
    if kind == "parquet":
        pq = corpus_module("pyarrow.parquet")

        schema = pq.read_schema(task.input)
        missing = [k for k in task.keep if k not in schema.names]
        if missing:
            raise CorpusError(f'fennimar: {task.input}: no column "{missing[0]}" (columns: {", ".join(schema.names)})')
        return [schema.field(k) for k in task.keep]
    return [pa.field(k, pa.string()) for k in task.keep]


def run_shard(task: ShardTask, tokenizer, progress: Progress | None = None) -> dict:
    """Tokenizes `task.input` into its output files; returns the shard's manifest record."""
    path = Path(task.input)
    kind = input_kind(path)
    output_dir = Path(task.output_dir)
    stats = ReadStats()
    try:
        input_bytes = path.stat().st_size
    except OSError as exc:
        raise CorpusError(f"fennimar: cannot read {path}: {exc.strerror}") from None
    try:
        kept_schema = _kept_schema(task, kind) if task.fmt == "parquet" else []
    except OSError as exc:
        raise CorpusError(f"fennimar: {path}: not a readable Parquet file: {exc}") from None
    target = output_dir / output_files(task.fmt, task.stem)[0]
    try:
        writer = open_writer(task.fmt, output_dir, task.stem, kept_schema)
    except OSError as exc:
        raise CorpusError(f"fennimar: cannot write {target}: {exc.strerror or exc}") from None
    documents = tokens_total = position = 0
    # Three stages overlap: reading the next batch (a thread), encoding this
    # one (here, without the GIL) and writing the previous one (a thread).
    try:
        batches = read_batches(path, stats, field_name=task.field, column=task.column, keep=task.keep,
                               skip_bad=task.skip_bad, batch_bytes=task.batch_bytes)
        with ThreadPoolExecutor(1, thread_name_prefix="fennimar-write") as write_thread:
            writing = None
            for batch in prefetched(batches):
                tokens, offsets = tokenizer.encode_batch(batch.texts, threads=1, with_special=task.allow_special)
                tokens, offsets = add_markers(tokens, offsets, task.bos, task.eos)
                if writing is not None:
                    writing.result()
                writing = write_thread.submit(writer.write, tokens, offsets, batch.kept)
                documents += len(batch.texts)
                tokens_total += len(tokens)
                if progress is not None:
                    progress(len(batch.texts), batch.position - position, len(tokens))
                position = batch.position
                if task.die_once_marker and not os.path.exists(task.die_once_marker):
                    Path(task.die_once_marker).touch()
                    os._exit(3)
            if writing is not None:
                writing.result()
        files = writer.commit()
    except OSError as exc:
        writer.discard()
        raise CorpusError(
            f"fennimar: writing {target} failed: {exc.strerror or exc} (while tokenizing {path}; "
            f"finished shards are kept)"
        ) from None
    except BaseException:
        writer.discard()
        raise
    return {
        "input": str(path),
        "input_bytes": input_bytes,
        "documents": documents,
        "tokens": tokens_total,
        "surrogates_replaced": stats.surrogates_replaced,
        "bad_documents": stats.bad_count,
        "bad_documents_listed": stats.bad_listed,
        "files": files,
    }
