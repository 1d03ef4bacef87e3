"""Output a trainer takes as it is: shards of about --shard-size tokens, a
deterministic --shuffle, --dtype (read back by an independent MMIDIDX reader
and numpy), megatron-data-args.txt, per-shard token counts in the manifest and
the summary of a run."""

from __future__ import annotations

import json
import subprocess
import sys
from collections import Counter
from pathlib import Path

import numpy as np
import pytest

from corpus_files import READERS, expected, megatron_dtype, read_flat, tree_bytes, write_jsonl
from fennimar.corpus import CorpusError, tokenize

ENCODING = "cl100k_base"
DOCS = [f"document {i}: " + "lorem ipsum dolor " * (i % 11) + "end" * (i % 3) for i in range(300)]


@pytest.fixture(scope="module")
def tok(cl100k):
    return cl100k


@pytest.fixture
def inputs(tmp_path) -> list[Path]:
    """One file cut into several tasks and one small file."""
    return [write_jsonl(tmp_path / "big.jsonl", [{"text": d, "id": i} for i, d in enumerate(DOCS[:250])]),
            write_jsonl(tmp_path / "small.jsonl.gz", [{"text": d, "id": i} for i, d in enumerate(DOCS[250:])])]


def _manifest(out: Path) -> dict:
    return json.loads((out / "manifest.json").read_text())


def _shards(out: Path) -> list[str]:
    """Every output shard's name, in the job's order."""
    return [name for record in _manifest(out)["shards"].values() for name in record["outputs"]]


def test_shards_roll_over_after_the_document_that_reaches_the_size(tmp_path, tok, inputs):
    size = 300
    want = expected(tok, DOCS)
    layouts = []
    for batch_bytes in (64, 1 << 20):
        out = tmp_path / f"out-{batch_bytes}"
        summary = tokenize(inputs, out, ENCODING, format="megatron", shard_size=size, split_bytes=4096,
                           batch_bytes=batch_bytes, workers=2, progress=False)
        manifest = _manifest(out)
        got = []
        for task, record in manifest["shards"].items():
            names = list(record["outputs"])
            assert names == [f"{task}-{k:05d}" for k in range(len(names))]
            for k, name in enumerate(names):
                docs = READERS["megatron"](out / name)
                tokens = sum(map(len, docs))
                assert record["outputs"][name] == {"documents": len(docs), "tokens": tokens}
                if k < len(names) - 1:  # closed by the document that reached the size, not earlier
                    assert tokens >= size and tokens - len(docs[-1]) < size
                else:
                    assert tokens < size + len(docs[-1]) if docs else True
                got += docs
        assert got == want
        assert summary.output_shards == len(_shards(out)) > len(manifest["shards"])
        layouts.append({k: v for k, v in tree_bytes(out).items() if k != "manifest.json"})
    # which documents share a shard does not depend on how they were read
    assert layouts[0] == layouts[1]


def test_shuffle_is_deterministic_within_each_shard_and_keeps_columns_with_their_documents(tmp_path, tok, inputs):
    common = dict(shard_size=500, split_bytes=4096, keep=["id"], progress=False)
    tokenize(inputs, tmp_path / "plain", ENCODING, workers=1, **common)
    tokenize(inputs, tmp_path / "one", ENCODING, workers=1, shuffle=7, **common)
    tokenize(inputs, tmp_path / "two", ENCODING, workers=2, shuffle=7, batch_bytes=100, **common)
    tokenize(inputs, tmp_path / "other", ENCODING, workers=2, shuffle=8, **common)
    import pyarrow.parquet as pq

    moved = 0
    by_id = {}
    for name in _shards(tmp_path / "plain"):
        plain = pq.read_table(tmp_path / "plain" / f"{name}.parquet").to_pylist()
        shuffled = pq.read_table(tmp_path / "one" / f"{name}.parquet").to_pylist()
        two = pq.read_table(tmp_path / "two" / f"{name}.parquet").to_pylist()
        other = pq.read_table(tmp_path / "other" / f"{name}.parquet").to_pylist()
        key = [(r["id"], tuple(r["input_ids"])) for r in shuffled]
        assert Counter(key) == Counter((r["id"], tuple(r["input_ids"])) for r in plain)
        assert key == [(r["id"], tuple(r["input_ids"])) for r in two]
        moved += key != [(r["id"], tuple(r["input_ids"])) for r in plain]
        moved += key != [(r["id"], tuple(r["input_ids"])) for r in other]
        by_id.update({(name.split("-")[0], r["id"]): r["input_ids"] for r in shuffled})
    assert moved >= len(_shards(tmp_path / "plain"))
    # every kept id (jsonl values are kept as JSON text) is still beside its own document's tokens
    want = expected(tok, DOCS)
    assert all(by_id[("big", str(i))] == want[i] for i in range(250))
    assert all(by_id[("small", str(i))] == want[250 + i] for i in range(50))


def _tiny_encoding(directory: Path) -> str:
    from tiny_encoding import make_encoding

    make_encoding(directory, "tiny", specials=[(b"<|endoftext|>", 400)])
    return "tiny"


DTYPE_CASES = [
    # format, encoding, requested, type written, Megatron's code
    ("megatron", "tiny", "auto", "uint16", 8),
    ("megatron", "cl100k_base", "auto", "int32", 4),
    ("megatron", "tiny", "int32", "int32", 4),
    ("bin", "tiny", "auto", "uint16", None),
    ("bin", "cl100k_base", "auto", "uint32", None),
    ("bin", "cl100k_base", "int32", "int32", None),
]


@pytest.mark.parametrize("fmt,encoding,requested,written,code", DTYPE_CASES)
def test_dtype_is_written_and_recorded_for_a_reader(tmp_path, cl100k, fmt, encoding, requested, written, code):
    import fennimar

    data_dir = None
    if encoding == "tiny":
        data_dir = tmp_path / "data"
        data_dir.mkdir()
        _tiny_encoding(data_dir)
    tok = fennimar.get_encoding(encoding, data_dir)
    src = write_jsonl(tmp_path / "in.jsonl", [{"text": d} for d in DOCS[:40]])
    out = tmp_path / "out"
    tokenize([src], out, encoding, format=fmt, dtype=requested, append_eos=True, data_dir=data_dir,
             progress=False)
    assert _manifest(out)["options"]["dtype"] == written
    want = expected(tok, DOCS[:40], eos=tok.eot_token)
    if fmt == "megatron":
        assert megatron_dtype(out / "in") == np.dtype(written).newbyteorder("<")
        assert READERS["megatron"](out / "in") == want
        assert (out / "in.bin").stat().st_size == np.dtype(written).itemsize * sum(map(len, want))
    else:
        assert read_flat(out / "in", "<" + np.dtype(written).str[1:]) == want


@pytest.mark.parametrize("fmt,dtype,message", [
    ("megatron", "uint16", "--dtype uint16 cannot hold the token ids up to 100276"),
    ("bin", "uint16", "--dtype uint16 cannot hold the token ids up to 100276"),
    ("megatron", "uint32", "--dtype uint32 is not a megatron token type"),
    ("parquet", "int32", "--dtype needs --format bin or megatron"),
    ("bin", "float32", "--dtype float32 is not a bin token type"),
])
def test_a_dtype_that_cannot_hold_the_ids_is_refused(tmp_path, cl100k, fmt, dtype, message):
    src = write_jsonl(tmp_path / "in.jsonl", [{"text": "x"}])
    with pytest.raises(CorpusError, match=message):
        tokenize([src], tmp_path / "out", ENCODING, format=fmt, dtype=dtype, progress=False)
    assert not (tmp_path / "out").exists()


def test_megatron_data_args_weigh_every_shard_by_its_tokens(tmp_path, tok, inputs):
    out = tmp_path / "out"
    summary = tokenize(inputs, out, ENCODING, format="megatron", shard_size=400, split_bytes=4096, progress=False)
    words = (out / "megatron-data-args.txt").read_text().split()
    pairs = list(zip(words[::2], words[1::2]))
    assert [Path(prefix) for _, prefix in pairs] == [(out / name).resolve() for name in _shards(out)]
    for weight, prefix in pairs:
        assert int(weight) == sum(map(len, READERS["megatron"](Path(prefix))))
    assert sum(int(w) for w, _ in pairs) == summary.tokens

    # the same job again finds everything done; another job replaces every file of this one
    before = tree_bytes(out)
    again = tokenize(inputs, out, ENCODING, format="megatron", shard_size=400, split_bytes=4096, progress=False)
    assert again.tasks_skipped == again.tasks and tree_bytes(out) == before
    tokenize(inputs, out, ENCODING, format="bin", split_bytes=4096, overwrite=True, progress=False)
    assert not list(out.glob("*.idx")) and not (out / "megatron-data-args.txt").exists()
    assert sorted(p.name for p in out.glob("*.bin")) == [f"{task}.bin" for task in _manifest(out)["shards"]]


def test_summary_reports_documents_tokens_rates_and_times(tmp_path, tok, inputs):
    out = tmp_path / "out"
    command = [sys.executable, "-m", "fennimar", "tokenize", *map(str, inputs), "-o", str(out), "-e", ENCODING,
               "--quiet", "--split-bytes", "4096", "--shard-size", "1000", "--shuffle", "1"]
    line = subprocess.run(command, check=True, capture_output=True, text=True, timeout=300).stdout.strip()
    tokens = sum(map(len, expected(tok, DOCS)))
    assert line.startswith("fennimar: ") and f"{len(DOCS):,} documents" in line and f"{tokens:,} tokens" in line
    for part in (" MB of text;", " MB/s of text,", " tokens/s", " s wall", " s CPU"):
        assert part in line, line
    assert sum(r["tokens"] for r in _manifest(out)["shards"].values()) == tokens

    summary = tokenize(inputs, tmp_path / "api", ENCODING, workers=2, split_bytes=4096, progress=False)
    assert (summary.documents, summary.tokens, summary.tokens_run) == (len(DOCS), tokens, tokens)
    assert summary.cpu_seconds > 0 and summary.seconds > 0
    assert summary.tokens_per_second == pytest.approx(tokens / summary.seconds)
    assert summary.text_bytes == sum(len(d.encode()) for d in DOCS)
    assert summary.megabytes_per_second == pytest.approx(summary.text_bytes / 1e6 / summary.seconds)
    again = tokenize(inputs, tmp_path / "api", ENCODING, workers=2, split_bytes=4096, progress=False)
    assert again.tasks_skipped == again.tasks and again.tokens == tokens and again.tokens_run == 0


def test_a_task_redone_with_fewer_shards_leaves_none_of_its_old_ones(tmp_path, tok):
    src = write_jsonl(tmp_path / "in.jsonl", [{"text": d} for d in DOCS[:120]])
    out = tmp_path / "out"
    tokenize([src], out, ENCODING, format="bin", shard_size=300, progress=False)
    assert len(_shards(out)) > 3
    write_jsonl(src, [{"text": d} for d in DOCS[:30]])
    tokenize([src], out, ENCODING, format="bin", shard_size=300, progress=False)
    on_disk = sorted(p.name for p in out.iterdir() if p.name != "manifest.json")
    assert on_disk == sorted(name for record in _manifest(out)["shards"].values() for name in record["files"])
    assert [d for name in _shards(out) for d in READERS["bin"](out / name)] == expected(tok, DOCS[:30])
