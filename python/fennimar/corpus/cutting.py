"""Cutting the inputs into tasks, so that one big file keeps every worker busy.

- A Parquet file becomes one task per run of consecutive row groups holding
  at least `split_bytes` of compressed data (the last run may hold less).
- An uncompressed jsonl file becomes one task per `split_bytes` of the file:
  a task owns the lines that start inside its byte range, so every line
  belongs to exactly one task whatever the ranges cut through.
- Compressed jsonl (no random access) and .txt files stay one task each.

The cuts depend only on the files and `split_bytes`, never on the number of
workers or the engine, so the output names, the output bytes and what a
resumed job finds done are the same however the job is run.

An input that is one task keeps its plain output name ("part-0"); the tasks
of a cut input are named "part-0-00000", "part-0-00001", ... in file order.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from ..extras import corpus_module
from .errors import CorpusError
from .place import Place, place_of
from .readers import input_kind, shard_stem

TASK_NUMBER_DIGITS = 5


@dataclass(frozen=True)
class InputSpan:
    """The part of an input file one task reads.

    `byte_range` is [start, stop) of the file: for jsonl the bytes its lines
    start in, for Parquet the bytes of its row groups (the first task's range
    starts at 0, the last one's ends at the file's end, so the ranges of a
    file's tasks tile it). `row_groups` is [first, stop) of a Parquet file's
    row groups and `first_row` the file's row number of the task's first row.
    """

    byte_range: tuple[int, int]
    file_bytes: int
    row_groups: tuple[int, int] | None = None
    first_row: int = 0

    @property
    def whole_file(self) -> bool:
        return self.byte_range == (0, self.file_bytes) and self.row_groups is None

    @property
    def bytes(self) -> int:
        return self.byte_range[1] - self.byte_range[0]


def split_input(path: Place, split_bytes: int) -> list[InputSpan]:
    """The spans of `path`'s tasks, in file order."""
    path = place_of(path)
    try:
        size = path.stat().st_size
    except OSError as exc:
        raise CorpusError(f"fennimar: cannot read {path}: {exc.strerror}") from None
    whole = [InputSpan((0, size), size)]
    kind = input_kind(path)
    if kind == "parquet":
        return _parquet_spans(path, size, split_bytes) or whole
    if kind == "jsonl" and path.name.lower().endswith(".jsonl") and size > split_bytes:
        return [InputSpan((start, min(start + split_bytes, size)), size) for start in range(0, size, split_bytes)]
    return whole


def _parquet_spans(path: Place, size: int, split_bytes: int) -> list[InputSpan]:
    """Runs of row groups of at least `split_bytes`; [] when the file is one run
    (or unreadable: its reader then says what is wrong with it)."""
    pa = corpus_module("pyarrow")
    pq = corpus_module("pyarrow.parquet")

    try:
        with path.arrow_source() as source:
            meta = pq.ParquetFile(source).metadata
    except (pa.ArrowException, OSError, CorpusError):
        return []
    groups = [meta.row_group(i) for i in range(meta.num_row_groups)]
    runs: list[list[int]] = [[]]
    run_bytes = 0
    for i, group in enumerate(groups):
        if run_bytes >= split_bytes:
            runs.append([])
            run_bytes = 0
        runs[-1].append(i)
        run_bytes += sum(group.column(c).total_compressed_size for c in range(group.num_columns))
    if len(runs) < 2:
        return []
    spans = []
    first_row = 0
    starts = [_row_group_start(groups[run[0]]) for run in runs]
    for k, run in enumerate(runs):
        begin = 0 if k == 0 else starts[k]
        end = size if k == len(runs) - 1 else starts[k + 1]
        spans.append(InputSpan((begin, end), size, (run[0], run[-1] + 1), first_row))
        first_row += sum(groups[i].num_rows for i in run)
    return spans


def _row_group_start(group) -> int:
    """The file offset of a row group's first page."""
    starts = []
    for i in range(group.num_columns):
        chunk = group.column(i)
        offsets = [chunk.data_page_offset]
        if chunk.has_dictionary_page and chunk.dictionary_page_offset:
            offsets.append(chunk.dictionary_page_offset)
        starts.append(min(offsets))
    return min(starts)


def task_stems(stem: str, spans: list[InputSpan]) -> list[str]:
    if len(spans) == 1:
        return [stem]
    return [f"{stem}-{k:0{TASK_NUMBER_DIGITS}d}" for k in range(len(spans))]


def cut_inputs(paths: list[Place], stems: list[str], split_bytes: int) -> list[tuple[Place, str, InputSpan]]:
    """Every task of the job as (input, task name, span), in input order."""
    tasks = []
    seen: dict[str, Place] = {}
    for path, stem in zip(paths, stems):
        spans = split_input(path, split_bytes)
        for name, span in zip(task_stems(stem, spans), spans):
            if name in seen:
                raise CorpusError(f"fennimar: {seen[name]} and {path} would both be written to the shard {name}")
            seen[name] = path
            tasks.append((path, name, span))
    return tasks


def input_stems(paths: list[Place]) -> list[str]:
    """Output names mirroring the inputs' paths below their common directory."""
    common = os.path.commonpath([p.tree_path.parent for p in paths])
    stems = [(p.tree_path.parent.relative_to(common) / shard_stem(p.name)).as_posix() for p in paths]
    seen: dict[str, Place] = {}
    for stem, path in zip(stems, paths):
        if stem in seen:
            raise CorpusError(f"fennimar: {seen[stem]} and {path} would both be written to the shard {stem}")
        seen[stem] = path
    return stems
