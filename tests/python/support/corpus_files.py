"""Writers of small input corpora and readers of the three output formats,
written from the formats' descriptions (independently of the package)."""

from __future__ import annotations

import gzip
import json
import struct
from pathlib import Path

import numpy as np


def write_jsonl(path: Path, records: list, raw_lines: list[bytes] | None = None) -> Path:
    """`records` as JSON lines (a bytes item is written as it is) in the format the name says."""
    lines = [r if isinstance(r, bytes) else json.dumps(r).encode() for r in records]
    data = b"".join(line + b"\n" for line in lines)
    name = path.name
    if name.endswith(".gz"):
        data = gzip.compress(data, mtime=0)
    elif name.endswith(".zst"):
        import zstandard

        data = zstandard.ZstdCompressor().compress(data)
    path.write_bytes(data)
    return path


def write_parquet(path: Path, columns: dict) -> Path:
    import pyarrow as pa
    import pyarrow.parquet as pq

    pq.write_table(pa.table(columns), path)
    return path


# Megatron-LM's dtype codes of the token types a tokenizer writes.
MEGATRON_DTYPES = {4: np.dtype("<i4"), 8: np.dtype("<u2")}


def megatron_dtype(stem: Path) -> np.dtype:
    idx = (stem.parent / (stem.name + ".idx")).read_bytes()
    return MEGATRON_DTYPES[struct.unpack_from("<QB", idx, 9)[1]]


def read_megatron(stem: Path) -> list[list[int]]:
    idx = (stem.parent / (stem.name + ".idx")).read_bytes()
    assert idx[:9] == b"MMIDIDX\x00\x00"
    version, code, n_seq, n_doc = struct.unpack_from("<QBQQ", idx, 9)
    assert (version, n_doc) == (1, n_seq + 1) and code in MEGATRON_DTYPES
    dtype = MEGATRON_DTYPES[code]
    pos = 9 + 25
    sizes = np.frombuffer(idx, "<i4", n_seq, pos)
    pointers = np.frombuffer(idx, "<i8", n_seq, pos + 4 * n_seq)
    docs = np.frombuffer(idx, "<i8", n_doc, pos + 12 * n_seq)
    assert pos + 12 * n_seq + 8 * n_doc == len(idx)
    assert list(docs) == list(range(n_seq + 1))
    tokens = np.fromfile(stem.parent / (stem.name + ".bin"), dtype)
    out = []
    width = dtype.itemsize
    for size, pointer in zip(sizes, pointers):
        assert pointer % width == 0
        out.append(tokens[pointer // width : pointer // width + size].tolist())
    assert sum(len(d) for d in out) == len(tokens)
    return out


def read_flat(stem: Path, dtype: str = "<u4") -> list[list[int]]:
    tokens = np.memmap(stem.parent / (stem.name + ".bin"), dtype, mode="r")
    offsets = np.load(stem.parent / (stem.name + ".offsets.npy"))
    assert offsets.dtype == np.int64 and offsets[0] == 0 and offsets[-1] == len(tokens)
    return [tokens[a:b].tolist() for a, b in zip(offsets[:-1], offsets[1:])]


def read_parquet(stem: Path) -> list[list[int]]:
    import pyarrow as pa
    import pyarrow.parquet as pq

    table = pq.read_table(stem.parent / (stem.name + ".parquet"))
    assert table.schema.field("input_ids").type == pa.list_(pa.uint32())
    return table.column("input_ids").to_pylist()


READERS = {"parquet": read_parquet, "megatron": read_megatron, "bin": read_flat}


def tree_bytes(directory: Path) -> dict[str, bytes]:
    """Every file below `directory` by relative name. The Megatron data-args
    file names its shards by absolute path: that path reads "OUTPUT" here, so
    that trees in different directories compare."""
    tree = {p.relative_to(directory).as_posix(): p.read_bytes() for p in sorted(directory.rglob("*")) if p.is_file()}
    if "megatron-data-args.txt" in tree:
        tree["megatron-data-args.txt"] = tree["megatron-data-args.txt"].replace(
            str(directory.resolve()).encode() + b"/", b"OUTPUT/")
    return tree


def assert_final_files_complete(out: Path, want: dict[str, bytes]) -> None:
    """Whatever a (killed) job left under a final name is the file of the finished job."""
    for name, data in tree_bytes(out).items():
        if not name.startswith(".") and not name.startswith("manifest."):
            assert data == want[name], name


def expected(tok, docs, allow_special=False, bos=None, eos=None):
    """The ids a job should write for `docs`: a direct encode of each, with the optional BOS and EOS."""
    out = []
    for d in docs:
        ids = tok.encode(d, allowed_special="all") if allow_special else tok.encode_ordinary(d)
        out.append(([bos] if bos is not None else []) + ids + ([eos] if eos is not None else []))
    return out
