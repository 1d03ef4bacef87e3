"""The output shards of one task: one shard, or with `--shard-size` a new
shard each time the current one reaches about that many tokens.

Documents are never split: a shard ends after the document that brings it to
the size, so which documents share a shard depends only on the documents,
never on how the reader batched them. The shards of task "NAME" are then
"NAME-00000", "NAME-00001", ... in document order; the first one is always
written, even when the task has no documents.

With `--shuffle SEED` a shard's documents are held until it is complete and
written in a deterministic shuffled order (at the end of this module): the memory this costs
is one shard's tokens, about `--shard-size` tokens (or one task's, the
tokens of about `--split-bytes` of input, without it).

Every shard is finished under a temporary name and all of a task's shards
are renamed into place (or uploaded, for an object store) together at the
end, as one shard was before.
"""

from __future__ import annotations

import hashlib
from pathlib import Path

import numpy as np

from ..extras import corpus_module
from .options import JobOptions
from .place import Place
from .task_record import TaskRecord
from .writers import ShardWriter, open_writer, output_files

SHARD_NUMBER_DIGITS = 5


def shard_name(task_stem: str, number: int) -> str:
    return f"{task_stem}-{number:0{SHARD_NUMBER_DIGITS}d}"


def shard_name_pattern(task_stem: str) -> str:
    """A glob matching every shard name of the task (its special characters escaped)."""
    import glob

    return glob.escape(task_stem) + "-" + "[0-9]" * SHARD_NUMBER_DIGITS


def rolls_over(options: JobOptions) -> bool:
    return options.shard_size is not None


class _Shard:
    def __init__(self, name: str, writer: ShardWriter):
        self.name = name
        self.writer = writer
        self.documents = 0
        self.tokens = 0
        self.held: list[tuple[np.ndarray, np.ndarray, dict]] = []  # documents kept back for the shuffle


class TaskOutput:
    """Writes a task's documents into its output shards; `commit` puts them in place."""

    def __init__(self, output_dir: Path, stem: str, options: JobOptions, kept_schema: list | None = None,
                 destination: Place | None = None, before_put=None):
        self.output_dir = output_dir  # where the files are written: the output, or a staging directory
        self.before_put = before_put  # called before each file goes in place (the output lock's check)
        self.destination = destination  # the output's place, which puts the finished files in place
        self.stem = stem
        self.options = options
        self.kept_schema = kept_schema
        self._done: list[_Shard] = []
        self._current: _Shard | None = None
        self._open()

    def _open(self) -> None:
        name = shard_name(self.stem, len(self._done)) if rolls_over(self.options) else self.stem
        writer = open_writer(self.options.format, self.output_dir, name, self.kept_schema, self.options.dtype)
        writer.destination = self.destination
        writer.before_put = self.before_put
        self._current = _Shard(name, writer)

    def write(self, tokens: np.ndarray, offsets: np.ndarray, kept: dict) -> None:
        size = self.options.shard_size
        n = len(offsets) - 1
        first = 0
        while first < n:
            if self._current is None:
                self._open()
            shard = self._current
            if size is None:
                stop = n
            else:
                # The first document boundary at which the shard holds `size` tokens.
                target = offsets[first] + (size - shard.tokens)
                stop = min(n, max(first + 1, int(np.searchsorted(offsets, target, side="left"))))
            self._add(shard, tokens[offsets[first]:offsets[stop]], offsets[first:stop + 1] - offsets[first],
                      {k: v[first:stop] for k, v in kept.items()})
            if size is not None and shard.tokens >= size:
                self._close()
            first = stop

    def _add(self, shard: _Shard, tokens: np.ndarray, offsets: np.ndarray, kept: dict) -> None:
        shard.documents += len(offsets) - 1
        shard.tokens += len(tokens)
        if self.options.shuffle is None:
            shard.writer.write(tokens, offsets, kept)
        else:
            shard.held.append((tokens, offsets, kept))

    def _close(self) -> None:
        shard = self._current
        self._current = None
        if shard.held:
            self._write_shuffled(shard)
        shard.writer.finish()
        self._done.append(shard)

    def _write_shuffled(self, shard: _Shard) -> None:
        held, shard.held = shard.held, []
        tokens = np.concatenate([t for t, _, _ in held])
        starts = np.cumsum([0] + [len(t) for t, _, _ in held[:-1]])
        offsets = np.concatenate([[0]] + [o[1:] + s for (_, o, _), s in zip(held, starts)]).astype(np.int64)
        kept = {k: concat_values([c[k] for _, _, c in held]) for k in held[0][2]}
        sizes = [len(o) - 1 for _, o, _ in held]
        del held
        order = permutation(self.options.shuffle, shard.name, len(offsets) - 1)
        # Gathered and written in pieces of the sizes the documents came in: the gather
        # needs memory for one piece, and Parquet output keeps its row groups.
        first = 0
        for count in sizes:
            part = order[first:first + count]
            first += count
            part_tokens, part_offsets = take_documents(tokens, offsets, part)
            shard.writer.write(part_tokens, part_offsets, {k: take_values(v, part) for k, v in kept.items()})

    def commit(self) -> tuple[dict[str, dict], dict[str, dict]]:
        """Puts every shard in place; returns the files ({name: {"bytes", "sha256"}})
        and the shards ({name: {"documents", "tokens"}})."""
        if self._current is not None:
            self._close()
        files: dict[str, dict] = {}
        shards: dict[str, dict] = {}
        for shard in self._done:
            files.update(shard.writer.put_in_place())
            shards[shard.name] = {"documents": shard.documents, "tokens": shard.tokens}
        return files, shards

    def discard(self) -> None:
        for shard in [*self._done, *([self._current] if self._current is not None else [])]:
            shard.writer.discard()


def first_shard_name(task_stem: str, options: JobOptions) -> str:
    return shard_name(task_stem, 0) if rolls_over(options) else task_stem


def task_files(fmt: str, task_stem: str, shards: list[str] | None = None) -> list[str]:
    """The files the task `task_stem` owns: those of its output shards `shards`
    when they are known (a record's), else every name and glob a run of the task
    may write (its one shard's files, the globs of its --shard-size shards')."""
    if shards is None:
        return [*output_files(fmt, task_stem), *output_files(fmt, shard_name_pattern(task_stem))]
    return [name for shard in shards for name in output_files(fmt, shard)]


def task_file_names(task_stem: str, options: JobOptions) -> list[str]:
    """The names of the files this job's run of a task writes: its shard's files,
    or with --shard-size globs that match its shards' files (their number is
    known only at the end)."""
    if rolls_over(options):
        return output_files(options.format, shard_name_pattern(task_stem))
    return output_files(options.format, task_stem)


def expand_file_names(output_dir: Place, names: list[str]) -> list[str]:
    """`names` with each glob replaced by the existing files it matches."""
    import glob

    found = []
    for name in names:
        if glob.has_magic(name):
            found.extend(output_dir.names_matching(name))
        else:
            found.append(name)
    return found


def is_task_file(fmt: str, task_stem: str, name: str) -> bool:
    """Whether `name` is a file of the task `task_stem`, with or without --shard-size."""
    from fnmatch import fnmatchcase

    files = task_files(fmt, task_stem)
    exact = len(output_files(fmt, task_stem))  # a name with glob characters in it matches only itself
    return name in files[:exact] or any(fnmatchcase(name, pattern) for pattern in files[exact:])


def recorded_task_files(fmt: str, task_stem: str, record: TaskRecord) -> list[str] | None:
    """The files a task's manifest record should list, from its output shards; None
    when the record's shards are not named as the task's shards are."""
    shards = list(record.outputs or [task_stem])
    if shards != [task_stem] and shards != [shard_name(task_stem, k) for k in range(len(shards))]:
        return None
    return task_files(fmt, task_stem, shards)


# ---------------------------------------------------------------- the shuffle
# The deterministic shuffle of an output shard's documents (`--shuffle SEED`).
#
# The order depends only on the seed, the shard's name and its documents, so
# the same job gives the same bytes whatever the engine, the number of workers
# or how often it was resumed.


def permutation(seed: int, shard_name: str, documents: int) -> np.ndarray:
    """A permutation of range(documents) drawn from `seed` and the shard's name."""
    name_key = int.from_bytes(hashlib.sha256(shard_name.encode()).digest()[:8], "little")
    return np.random.Generator(np.random.PCG64([seed, name_key])).permutation(documents)


def take_documents(tokens: np.ndarray, offsets: np.ndarray, order: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The documents of (tokens, offsets) in the order of the indices `order`."""
    lengths = np.diff(offsets)[order]
    new_offsets = np.zeros(len(order) + 1, dtype=np.int64)
    np.cumsum(lengths, out=new_offsets[1:])
    # Each output token's index in `tokens`: its document's old start plus its place in the document.
    index = np.arange(int(new_offsets[-1]), dtype=np.int64)
    index += np.repeat(offsets[:-1][order].astype(np.int64) - new_offsets[:-1], lengths)
    return tokens[index], new_offsets


def take_values(values, order: np.ndarray):
    """A kept column (a list, or an Arrow array) in the order of `order`."""
    if isinstance(values, list):
        return [values[i] for i in order]
    return values.take(order)


def concat_values(chunks: list):
    """Chunks of a kept column as one list or Arrow array."""
    if not chunks or isinstance(chunks[0], list):
        return [value for chunk in chunks for value in chunk]
    pa = corpus_module("pyarrow")

    return pa.concat_arrays(chunks)
