"""Output shards in three formats, each written under a temporary name and
renamed into place only when complete.

- "parquet": a column "input_ids" of list<uint32>, one row per document, plus
  the kept columns (for conversations "assistant_mask", list<uint8>, first).
  The writer's settings are fixed (zstd, no dictionary, one row group per
  input batch) so the same input always gives the same bytes.
- "megatron": Megatron-LM's indexed dataset. "<shard>.bin" holds the tokens
  as little-endian int32 or uint16, one sequence per document; "<shard>.idx"
  holds the header b"MMIDIDX\\x00\\x00", u64 version 1, u8 dtype code (4 =
  int32, 8 = uint16), u64 sequence count, u64 document count (sequences + 1),
  then the int32 sequence lengths, the int64 byte offsets of the sequences in
  the .bin, and the int64 document indices 0..n (document i is sequence i).
- "bin": "<shard>.bin" with the tokens as little-endian uint32, int32 or
  uint16 (the manifest's options name it: "dtype") and "<shard>.offsets.npy",
  an int64 array of n + 1 entries: document i is
  tokens[offsets[i]:offsets[i + 1]], for numpy.memmap readers.

Every byte of a file goes through `_HashingFile`, which hashes it on the way,
so the manifest's sha256 of a finished file costs no second read of it.

A failed or interrupted shard leaves at most a temporary file, whose name
starts with "." and ends in ".partial"; no file under a final name is ever
incomplete. The output's place puts the finished files in place
(`destination`, place.py): renamed over their names, or for an object store
written into a local staging directory and each uploaded whole (an upload
appears under its name only when complete).
"""

from __future__ import annotations

import contextlib
import hashlib
import os
import struct
import tempfile
from pathlib import Path

import numpy as np

from ..chat_columns import MASK_COLUMN
from ..extras import corpus_module
from ..integrity import sha256_of_file

FORMATS = ("parquet", "megatron", "bin")
TOKENS_COLUMN = "input_ids"
PARTIAL_SUFFIX = ".partial"
MEGATRON_MAGIC = b"MMIDIDX\x00\x00"
MEGATRON_VERSION = 1
# Megatron-LM's codes of the token types its reader knows.
MEGATRON_DTYPE_CODES = {"int32": 4, "uint16": 8}
# Token types of the flat formats; the first is what a vocabulary too big for uint16 gets.
DTYPES = {"megatron": ("int32", "uint16"), "bin": ("uint32", "int32", "uint16")}


OUTPUT_SUFFIXES = {"parquet": (".parquet",), "megatron": (".bin", ".idx"), "bin": (".bin", ".offsets.npy")}


def resolve_dtype(requested: str, fmt: str, largest_id: int) -> str | None:
    """The token type of `fmt`'s output: "auto" is uint16 when every id fits
    (what Megatron's reader expects of a small vocabulary), else the format's
    32-bit type. None for Parquet, whose column is always uint32."""
    from .errors import CorpusError

    if fmt not in DTYPES:
        if requested != "auto":
            raise CorpusError("fennimar: --dtype needs --format bin or megatron (Parquet holds uint32)")
        return None
    if requested == "auto":
        return "uint16" if largest_id <= 0xFFFF else DTYPES[fmt][0]
    if requested not in DTYPES[fmt]:
        raise CorpusError(f"fennimar: --dtype {requested} is not a {fmt} token type "
                          f"(expected auto, {', '.join(DTYPES[fmt])})")
    if requested == "uint16" and largest_id > 0xFFFF:
        raise CorpusError(f"fennimar: --dtype uint16 cannot hold the token ids up to {largest_id}; "
                          f"use --dtype auto")
    return requested


def output_files(fmt: str, stem: str) -> list[str]:
    """The final file names of a shard, relative to the output directory."""
    return [stem + suffix for suffix in OUTPUT_SUFFIXES[fmt]]


class _HashingFile:
    """A file opened for writing that hashes the bytes as they pass, so that a
    finished part's sha256 costs no second read of the file, and is computed in
    the writing thread beside the encoder instead of after the task's last batch.

    It only appends: it has no seek or truncate, so no writer can go back and
    change bytes it has hashed (a format that had to would write through its
    own handle, and `_PartialFile` would hash the file by reading it back).
    """

    def __init__(self, file):
        self._file = file
        self._sha256 = hashlib.sha256()  # releases the GIL on buffers of more than 2 KiB
        self.size = 0

    def write(self, data) -> int:
        view = memoryview(data).cast("B")
        written = self._file.write(view)
        self._sha256.update(view)
        self.size += len(view)
        return written

    def hexdigest(self) -> str:
        return self._sha256.hexdigest()

    def flush(self) -> None:
        self._file.flush()

    def fileno(self) -> int:
        return self._file.fileno()

    def close(self) -> None:
        self._file.close()

    @property
    def closed(self) -> bool:
        return self._file.closed


class _PartialFile:
    """A file written beside its final name and renamed over it on commit."""

    def __init__(self, final: Path):
        self.final = final
        final.parent.mkdir(parents=True, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=f".{final.name}.", suffix=PARTIAL_SUFFIX, dir=final.parent)
        os.fchmod(fd, 0o644)
        self.tmp = Path(tmp)
        self.file = _HashingFile(os.fdopen(fd, "wb", buffering=1 << 20))
        self.sha256: str | None = None  # of the finished file, when every byte went through `file`

    def finish(self) -> None:
        """Flushes and syncs the temporary file (still under its temporary name)."""
        if self.file.closed:  # written by a library through its own handle
            with open(self.tmp, "rb+") as f:
                os.fsync(f.fileno())
            return
        self.file.flush()
        os.fsync(self.file.fileno())
        self.file.close()
        self.sha256 = self.file.hexdigest()

    def digest(self) -> dict:
        """{"bytes", "sha256"} of the finished file: the sha256 hashed while it was
        written when the file holds exactly those bytes, else read back."""
        size = self.tmp.stat().st_size
        if self.sha256 is not None and self.file.size == size:
            return {"bytes": size, "sha256": self.sha256}
        return {"bytes": size, "sha256": sha256_of_file(self.tmp)}

    def discard(self) -> None:
        with contextlib.suppress(OSError):
            self.file.close()
        with contextlib.suppress(FileNotFoundError):
            self.tmp.unlink()


class ShardWriter:
    """Collects the documents of one shard; `commit` puts the files in place."""

    def __init__(self, output_dir: Path, stem: str):
        self.output_dir = output_dir
        self.stem = stem
        self._parts: list[_PartialFile] = []
        self.destination = None  # the output's place (place.py), where `put_in_place` puts the files
        self.before_put = None  # called before files go in place; raises when the job may no longer write

    def _partial(self, name: str) -> _PartialFile:
        part = _PartialFile(self.output_dir / name)
        self._parts.append(part)
        return part

    def write(self, tokens: np.ndarray, offsets: np.ndarray, kept: dict) -> None:
        raise NotImplementedError

    def _finish(self) -> None:
        for part in self._parts:
            part.finish()

    def finish(self) -> None:
        """Completes the files under their temporary names; nothing is written after."""
        self._finish()

    def commit(self) -> dict[str, dict]:
        """Renames the finished files into place; returns {name: {"bytes", "sha256"}}."""
        self.finish()
        return self.put_in_place()

    def put_in_place(self) -> dict[str, dict]:
        """Puts the files, finished before, in place in `destination` (renamed, or
        uploaded from a staging directory); returns {name: {"bytes", "sha256"[, "etag"]}}."""
        files = {}
        parts = []
        for part in self._parts:
            name = part.final.relative_to(self.output_dir).as_posix()
            files[name] = part.digest()
            parts.append((part.tmp, name))
        for name, extra in self.destination.publish(parts, self._may_put).items():
            files[name].update(extra)
        return files

    def _may_put(self) -> None:
        if self.before_put is not None:
            self.before_put()

    def discard(self) -> None:
        for part in self._parts:
            part.discard()


def parquet_settings(schema) -> dict:
    """The ParquetWriter settings of a shard of `schema`: fixed, so that the same
    documents always give the same bytes."""
    return {
        "compression": "zstd",
        "compression_level": 1,
        # Kept columns only (an empty list means all columns): a dictionary of the
        # assistant mask's 0 and 1 makes the file no smaller and the writing slower.
        "use_dictionary": [name for name in schema.names[1:] if name != MASK_COLUMN] or False,
        "write_statistics": False,
        "store_schema": True,
    }


class ParquetShardWriter(ShardWriter):
    def __init__(self, output_dir: Path, stem: str, kept_schema: list | None = None):
        pa = corpus_module("pyarrow")
        pq = corpus_module("pyarrow.parquet")

        super().__init__(output_dir, stem)
        self._pa = pa
        fields = [pa.field(TOKENS_COLUMN, pa.list_(pa.uint32()))] + list(kept_schema or [])
        self.schema = pa.schema(fields)
        part = self._partial(f"{stem}.parquet")
        # Through the hashing file: the same bytes as pyarrow's own handle on the path,
        # at the same CPU (benchmarks/results/NOTES.md, 2026-12-18).
        self._writer = pq.ParquetWriter(part.file, self.schema, **parquet_settings(self.schema))

    def write(self, tokens: np.ndarray, offsets: np.ndarray, kept: dict) -> None:
        from ..arrow import list_array

        pa = self._pa
        columns = [list_array(tokens, offsets)]
        for f in list(self.schema)[1:]:
            columns.append(pa.array(kept[f.name], type=f.type))
        self._writer.write_table(pa.Table.from_arrays(columns, schema=self.schema), row_group_size=1 << 30)

    def _finish(self) -> None:
        self._writer.close()
        # A closed writer still holds its buffers; a task writing many shards drops each.
        self._writer = None
        super()._finish()

    def discard(self) -> None:
        if self._writer is not None:
            with contextlib.suppress(Exception):
                self._writer.close()
        super().discard()


class MegatronShardWriter(ShardWriter):
    def __init__(self, output_dir: Path, stem: str, dtype: str = "int32"):
        super().__init__(output_dir, stem)
        self._bin = self._partial(f"{stem}.bin")
        self._idx = self._partial(f"{stem}.idx")
        self._lengths: list[np.ndarray] = []
        self._dtype = np.dtype(dtype).newbyteorder("<")
        self._code = MEGATRON_DTYPE_CODES[dtype]

    def write(self, tokens: np.ndarray, offsets: np.ndarray, kept: dict) -> None:
        self._bin.file.write(np.ascontiguousarray(tokens, dtype=self._dtype))
        self._lengths.append(np.diff(offsets).astype(np.int32))

    def _finish(self) -> None:
        lengths = np.concatenate(self._lengths) if self._lengths else np.zeros(0, np.int32)
        n = len(lengths)
        pointers = np.zeros(n, dtype="<i8")
        if n:
            np.cumsum(lengths[:-1].astype(np.int64) * self._dtype.itemsize, out=pointers[1:])
        f = self._idx.file
        f.write(MEGATRON_MAGIC)
        f.write(struct.pack("<QBQQ", MEGATRON_VERSION, self._code, n, n + 1))
        f.write(lengths.astype("<i4").tobytes())
        f.write(pointers.tobytes())
        f.write(np.arange(n + 1, dtype="<i8").tobytes())
        super()._finish()


class FlatShardWriter(ShardWriter):
    def __init__(self, output_dir: Path, stem: str, dtype: str = "uint32"):
        super().__init__(output_dir, stem)
        self._dtype = np.dtype(dtype).newbyteorder("<")
        self._bin = self._partial(f"{stem}.bin")
        self._offsets = self._partial(f"{stem}.offsets.npy")
        self._starts: list[np.ndarray] = []
        self._total = 0

    def write(self, tokens: np.ndarray, offsets: np.ndarray, kept: dict) -> None:
        self._bin.file.write(np.ascontiguousarray(tokens, dtype=self._dtype))
        self._starts.append(offsets[:-1].astype(np.int64) + self._total)
        self._total += int(offsets[-1])

    def _finish(self) -> None:
        offsets = np.concatenate([*self._starts, np.array([self._total], np.int64)]).astype("<i8")
        np.lib.format.write_array(self._offsets.file, offsets, allow_pickle=False)
        super()._finish()


def open_writer(fmt: str, output_dir: Path, stem: str, kept_schema: list | None = None,
                dtype: str | None = None) -> ShardWriter:
    if fmt == "parquet":
        return ParquetShardWriter(output_dir, stem, kept_schema)
    if fmt == "megatron":
        return MegatronShardWriter(output_dir, stem, dtype or "int32")
    if fmt == "bin":
        return FlatShardWriter(output_dir, stem, dtype or "uint32")
    raise ValueError(f"unknown output format {fmt!r} (expected one of {', '.join(FORMATS)})")
