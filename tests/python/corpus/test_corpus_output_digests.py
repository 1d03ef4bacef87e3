"""Output files are hashed as they are written: the sha256 the manifest records
is the file's, and the files hold the very bytes the writers gave when each
finished file was read back to hash it."""

from __future__ import annotations

import hashlib
import json

import pytest

from fennimar.corpus import tokenize

ENCODING = "cl100k_base"
WORDS = ["alpha", "βήτα", "東京", "x'y", "123", "  ", "\n", "🙂", "<|endoftext|>"]
DOCS = [" ".join(WORDS[(i * 7 + k) % len(WORDS)] for k in range(i % 40)) for i in range(300)]

# name, options, for the flat formats the digest of {file: sha256} the former writers gave
# (their bytes depend only on the ids; Parquet's name the pyarrow release, so they are
# compared with pyarrow writing the same tables through its own handle instead)
CASES = [
    ("parquet", {"format": "parquet"}, None),
    ("parquet, kept, shard size, shuffle", {"format": "parquet", "keep": ["id"], "shard_size": 4000, "shuffle": 5},
     None),
    ("megatron, eos", {"format": "megatron", "append_eos": True}, "e1cb8342770aaa4bc30a9dae59d651bb"),
    ("megatron, shard size, shuffle", {"format": "megatron", "shard_size": 3000, "shuffle": 2},
     "0943abbea42a466f0a19f28e93c0b246"),
    ("bin", {"format": "bin"}, "4f643647ba0383e54c2ab63d2da6379d"),
    ("bin, int32, bos", {"format": "bin", "dtype": "int32", "prepend_bos": True, "bos_id": 7},
     "8d1fe674dc8900889e91a347eb25ee43"),
]


def _sha256(path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def _as_pyarrow_writes_it(path, target) -> None:
    """The Parquet file `path` written again, row group by row group, by pyarrow
    through its own handle on `target`, with the shard writer's settings."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    from fennimar.corpus.writers import parquet_settings

    source = pq.ParquetFile(path)
    # Parquet names a list's values "element"; the shard's Arrow schema, which the file stores, "item".
    schema = pa.schema([pa.field(f.name, pa.list_(f.type.value_type)) if pa.types.is_list(f.type) else f
                        for f in source.schema_arrow])
    with pq.ParquetWriter(str(target), schema, **parquet_settings(schema)) as writer:
        for group in range(source.num_row_groups):
            writer.write_table(source.read_row_group(group).cast(schema), row_group_size=1 << 30)


@pytest.mark.parametrize("name, options, former", CASES, ids=[c[0] for c in CASES])
def test_recorded_digests_are_the_files_and_the_bytes_are_the_former_writers(tmp_path, name, options, former):
    src = tmp_path / "docs.jsonl"
    src.write_text("".join(json.dumps({"text": d, "id": i}) + "\n" for i, d in enumerate(DOCS)))
    out = tmp_path / "out"
    tokenize([str(src)], out, ENCODING, progress=False, workers=1, batch_bytes=512, **options)
    record = json.loads((out / "manifest.json").read_text())["shards"]["docs"]
    files = {p.name: p for p in out.iterdir() if p.name.startswith("docs")}
    assert sorted(record["files"]) == sorted(files)
    for file_name, info in record["files"].items():
        assert info == {"bytes": files[file_name].stat().st_size, "sha256": _sha256(files[file_name])}, file_name
    if former is not None:
        digests = {file_name: _sha256(path) for file_name, path in files.items()}
        assert hashlib.sha256(json.dumps(digests, sort_keys=True).encode()).hexdigest()[:32] == former
    else:
        for file_name, path in files.items():
            pyarrows = tmp_path / f"pyarrow-{file_name}"
            _as_pyarrow_writes_it(path, pyarrows)
            assert path.read_bytes() == pyarrows.read_bytes(), file_name
