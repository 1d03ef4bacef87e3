"""Tokenizing one task (an input file, or the part of one cutting.py cut) into
its output shards: the unit of work every engine runs, in whatever process or
machine it lands on."""

from __future__ import annotations

import queue
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import TypeVar

import numpy as np

from ..chat_columns import MASK_COLUMN, encode_rows, mask_field
from ..extras import corpus_module
from ..shown import quoted
from .cutting import InputSpan
from .errors import CorpusError
from .jsonl_reader import text_bytes_of
from .options import JobOptions
from .readers import ReadStats, duplicate_column_error, encode_texts, input_kind, read_batches
from .place import Place, place_of
from .rollover import TaskOutput, first_shard_name
from .storage import forget_listings
from .task_record import TaskRecord
from .writers import output_files

# progress(documents, input bytes, text bytes, tokens) after every batch
Progress = Callable[[int, int, int, int], None]


@dataclass(frozen=True)
class Task:
    """One unit of work: an input file, or the span of it that cutting.py gave the
    task, tokenized into the output shards named after `stem`."""

    input: str  # absolute path or URI of the input file
    stem: str  # output name without extension, relative to output_dir
    output_dir: str  # absolute path or URI
    options: JobOptions
    span: InputSpan | None = None  # the part of the input this task reads; None: all of it
    # The object stores' options, and the environment for a worker process or node
    # that did not inherit it (the engine sets it there; never written to the manifest).
    storage_options: dict = field(default_factory=dict)
    storage_environment: dict = field(default_factory=dict)
    # `check(output)` raises CorpusError once the job no longer holds its output's lock:
    # a task writes nothing once another job may be writing the output.
    lock_guard: object = None

    @property
    def input_bytes(self) -> int:
        """The bytes of the input this task stands for (the whole file's, or its span's)."""
        return self.span.bytes if self.span is not None else self.input_place.stat().st_size

    @property
    def input_place(self) -> Place:
        return place_of(self.input, self.storage_options)

    @property
    def output_place(self) -> Place:
        return place_of(self.output_dir, self.storage_options)


# Reading ahead in a thread, so that a worker decompresses and parses the
# next batch while the tokenizer (which releases the GIL) encodes this one.
T = TypeVar("T")
_END = object()


def prefetched(items: Iterable[T], depth: int = 1) -> Iterator[T]:
    """The items of `items`, produced by a thread that runs at most `depth` ahead.

    An exception in the thread is raised here, at the item it stopped at. When
    the consumer stops early the thread stops too (after the item it is on).
    """
    slots: queue.Queue = queue.Queue(maxsize=depth)
    stop = threading.Event()

    def put(entry) -> bool:
        while not stop.is_set():
            try:
                slots.put(entry, timeout=0.1)
                return True
            except queue.Full:
                continue
        return False

    def produce() -> None:
        try:
            for item in items:
                if not put((item, None)):
                    return
            put((_END, None))
        except BaseException as exc:  # noqa: BLE001 - handed to the consumer
            put((None, exc))

    thread = threading.Thread(target=produce, name="fennimar-read-ahead", daemon=True)
    thread.start()
    try:
        while True:
            item, exc = slots.get()
            if exc is not None:
                raise exc
            if item is _END:
                return
            yield item
    finally:
        stop.set()
        thread.join()
        close = getattr(items, "close", None)
        if close is not None:
            close()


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


def _kept_schema(task: Task, kind: str) -> list:
    pa = corpus_module("pyarrow")

    keep = task.options.keep
    if not keep:
        return []
    if kind == "txt":
        raise CorpusError(f"fennimar: {task.input}: --keep needs jsonl or Parquet input")
    if kind == "parquet":
        pq = corpus_module("pyarrow.parquet")

        with task.input_place.arrow_source() as source:
            schema = pq.read_schema(source)
        missing = [k for k in keep if k not in schema.names]
        if missing:
            raise CorpusError(f"fennimar: {task.input}: no column {quoted(missing[0])} "
                              f"(columns: {', '.join(map(quoted, schema.names))})")
        for k in keep:
            duplicate_column_error(task.input, schema, k)
        return [schema.field(k) for k in keep]
    return [pa.field(k, pa.string()) for k in keep]


def run_task(task: Task, tokenizer, progress: Progress | None = None) -> TaskRecord:
    """Tokenizes the task's input into its output files; returns the task's manifest record."""
    cpu_start = time.process_time()
    forget_listings()  # a worker's earlier tasks listed the stores before this one's files changed
    destination = task.output_place
    with destination.staging() as output_dir:
        return _tokenize_task(task, progress, tokenizer, cpu_start, output_dir, destination)


def _tokenize_task(task: Task, progress: Progress | None, tokenizer, cpu_start: float, output_dir,
                   destination: Place) -> TaskRecord:
    path = task.input_place
    options = task.options
    kind = input_kind(path.name)
    stats = ReadStats()
    try:
        stamp = path.input_stamp(task.span)
        span = task.span or InputSpan((0, stamp["input_bytes"]), stamp["input_bytes"])
    except OSError as exc:
        raise CorpusError(f"fennimar: cannot read {path}: {exc.strerror}") from None
    try:
        kept_schema = _kept_schema(task, kind) if options.format == "parquet" else []
        if options.chat is not None:
            kept_schema = [mask_field(), *kept_schema]
    except OSError as exc:
        raise CorpusError(f"fennimar: {path}: not a readable Parquet file: {exc}") from None
    target = destination / output_files(options.format, first_shard_name(task.stem, options))[0]
    guard = task.lock_guard
    try:
        writer = TaskOutput(output_dir, task.stem, options, kept_schema, destination,
                            before_put=(lambda: guard.check(destination)) if guard is not None else None)
    except OSError as exc:
        raise CorpusError(f"fennimar: cannot write {target}: {exc.strerror or exc}") from None
    documents = tokens_total = text_bytes = position = 0
    # Three stages overlap: reading the next batch (a thread), encoding this
    # one (here, without the GIL) and writing the previous one (a thread).
    try:
        batches = read_batches(path, stats, field_name=options.field, column=options.column, keep=options.keep,
                               skip_bad=options.skip_bad, batch_bytes=options.batch_bytes, span=span,
                               chat=options.chat)
        with ThreadPoolExecutor(1, thread_name_prefix="fennimar-write") as write_thread:
            writing = None
            for batch in prefetched(batches):
                batch_text_bytes = batch.text_bytes
                if options.chat is None:
                    tokens, offsets = encode_texts(tokenizer, batch.texts, options.allow_special)
                    tokens, offsets = add_markers(tokens, offsets, options.bos_id, options.eos_id)
                    kept = batch.kept
                else:
                    from ..arrow import list_array

                    refused = []  # conversations the chat format would not render, skipped

                    def bad(i, reason, batch=batch, refused=refused):
                        stats.bad(batch.where(i), reason, path, options.skip_bad)
                        refused.append(i)

                    tokens, offsets, mask, kept = encode_rows(tokenizer, batch.texts, batch.kept, options.chat, bad)
                    kept = {MASK_COLUMN: list_array(mask, offsets, value_type=np.uint8), **kept}
                    batch_text_bytes -= text_bytes_of(batch.texts[i] for i in refused)
                if writing is not None:
                    writing.result()
                writing = write_thread.submit(writer.write, tokens, offsets, kept)
                documents += len(offsets) - 1
                tokens_total += len(tokens)
                text_bytes += batch_text_bytes
                if progress is not None:
                    progress(len(offsets) - 1, batch.position - position, batch_text_bytes, len(tokens))
                position = batch.position
            if writing is not None:
                writing.result()
        if not path.still_as_stamped(stamp):
            raise CorpusError(f"fennimar: {path} was replaced while it was read; run the same command again")
        files, shards = writer.commit()
    except OSError as exc:
        writer.discard()
        if guard is not None:
            guard.check(destination)  # another job in the output removes this one's temporary files
        raise CorpusError(
            f"fennimar: writing {target} failed: {exc.strerror or exc} (while tokenizing {path}; "
            f"finished shards are kept)"
        ) from None
    except BaseException:
        writer.discard()
        raise
    return TaskRecord(
        input=str(path), **stamp, input_span=None if span.whole_file else span.byte_range,
        documents=documents, tokens=tokens_total, text_bytes=text_bytes, surrogates_replaced=stats.surrogates_replaced,
        bad_documents=stats.bad_count, bad_documents_listed=stats.bad_listed, files=files, outputs=shards,
        cpu_seconds=time.process_time() - cpu_start)
