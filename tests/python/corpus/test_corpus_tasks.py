"""Big inputs cut into tasks: every line or row is read by exactly one task
wherever the cuts fall, the cuts do not depend on the workers, messages name
the file's own line and row numbers, and a resumed job redoes only the task
whose part of the input changed."""

from __future__ import annotations

import json
import random
from pathlib import Path

import pytest

from corpus_files import READERS, expected, tree_bytes, write_jsonl
from fennimar.corpus import CorpusError, tokenize
from fennimar.corpus.readers import ReadStats, read_batches
from fennimar.corpus.cutting import split_input

ENCODING = "cl100k_base"


@pytest.fixture(scope="module")
def tok(cl100k):
    return cl100k


def _texts_of_tasks(path: Path, split_bytes: int) -> list[list[str]]:
    return [[t for batch in read_batches(path, ReadStats(), batch_bytes=37, span=span) for t in batch.values()]
            for span in split_input(path, split_bytes)]


def test_every_line_is_read_by_exactly_one_task_wherever_the_cuts_fall(tmp_path):
    rng = random.Random(4)
    docs = [("ab" * rng.randint(0, 30)) + f" {i}" for i in range(40)]
    raw = [json.dumps({"text": d}).encode() for d in docs]
    raw[7] = b""  # a blank line
    raw.append(json.dumps({"text": "last line without its line feed"}).encode())
    path = tmp_path / "x.jsonl"
    path.write_bytes(b"\n".join(raw))
    want = [json.loads(line)["text"] for line in raw if line]
    size = path.stat().st_size
    for split_bytes in [*range(1, 90), 500, size - 1, size, size + 1]:
        tasks = _texts_of_tasks(path, split_bytes)
        assert len(tasks) == -(-size // split_bytes)
        assert [t for task in tasks for t in task] == want, split_bytes


def test_parquet_is_cut_at_row_groups_and_compressed_jsonl_is_not(tmp_path):
    import pyarrow as pa
    import pyarrow.parquet as pq

    docs = [f"row {i} " + "x" * (i % 50) for i in range(400)]
    path = tmp_path / "x.parquet"
    pq.write_table(pa.table({"text": docs}), path, row_group_size=25, compression="none")
    spans = split_input(path, 2000)
    groups = [s.row_groups for s in spans]
    assert groups[0][0] == 0 and groups[-1][1] == 16 and len(spans) > 2
    assert all(a[1] == b[0] for a, b in zip(groups, groups[1:]))
    # the spans tile the file
    assert spans[0].byte_range[0] == 0 and spans[-1].byte_range[1] == path.stat().st_size
    assert all(a.byte_range[1] == b.byte_range[0] for a, b in zip(spans, spans[1:]))
    assert [t for task in _texts_of_tasks(path, 2000) for t in task] == docs
    assert len(split_input(path, 1 << 30)) == 1

    packed = write_jsonl(tmp_path / "x.jsonl.zst", [{"text": d} for d in docs])
    assert len(split_input(packed, 10)) == 1


@pytest.mark.parametrize("workers", [1, 2])
def test_one_big_file_runs_as_many_tasks_with_the_same_output_for_any_workers(tmp_path, tok, workers):
    import pyarrow as pa
    import pyarrow.parquet as pq

    docs = [f"document {i}: " + "lorem ipsum " * (i % 13) for i in range(600)]
    pq.write_table(pa.table({"text": docs}), tmp_path / "big.parquet", row_group_size=40, compression="none")
    write_jsonl(tmp_path / "big.jsonl", [{"text": d} for d in docs])
    for name, fmt in (("big.parquet", "parquet"), ("big.jsonl", "megatron")):
        out = tmp_path / f"out-{name}"
        summary = tokenize([tmp_path / name], out, ENCODING, format=fmt, workers=workers, progress=False,
                           split_bytes=4096, batch_bytes=1000)
        stems = sorted(json.loads((out / "manifest.json").read_text())["shards"])
        assert summary.tasks == len(stems) > 4
        assert stems == [f"big-{k:05d}" for k in range(len(stems))]
        assert [d for stem in stems for d in READERS[fmt](out / stem)] == expected(tok, docs)
        reference = tmp_path / f"one-{name}"
        tokenize([tmp_path / name], reference, ENCODING, format=fmt, workers=1, progress=False,
                 split_bytes=4096, batch_bytes=1000)
        assert tree_bytes(out) == tree_bytes(reference)


def _bad_jsonl(tmp_path: Path) -> Path:
    lines = [json.dumps({"text": f"doc {i} " + "y" * 40}).encode() for i in range(300)]
    lines[250] = b'{"text": broken'
    lines[270] = b'{"other": 1}'
    path = tmp_path / "bad.jsonl"
    path.write_bytes(b"\n".join(lines) + b"\n")
    return path


def test_messages_name_the_files_own_line_and_row(tmp_path, tok):
    path = _bad_jsonl(tmp_path)
    assert len(split_input(path, 2048)) > 5
    with pytest.raises(CorpusError, match=r"bad\.jsonl, line 251: invalid JSON"):
        tokenize([path], tmp_path / "out", ENCODING, workers=1, progress=False, split_bytes=2048)
    tokenize([path], tmp_path / "skip", ENCODING, workers=1, progress=False, split_bytes=2048, skip_bad=True)
    listed = [bad for record in json.loads((tmp_path / "skip" / "manifest.json").read_text())["shards"].values()
              for bad in record["bad_documents_listed"]]
    assert [b["line"] for b in listed] == [251, 271]

    import pyarrow as pa
    import pyarrow.parquet as pq

    texts = [f"row {i}" for i in range(200)]
    texts[170] = None
    pq.write_table(pa.table({"text": texts}), tmp_path / "nulls.parquet", row_group_size=20)
    with pytest.raises(CorpusError, match=r"nulls\.parquet, row 170: null text"):
        tokenize([tmp_path / "nulls.parquet"], tmp_path / "out2", ENCODING, workers=2, progress=False,
                 split_bytes=256)


def test_resume_redoes_only_the_task_whose_part_of_the_input_changed(tmp_path, tok):
    docs = [f"line {i} " + "z" * (i % 30) for i in range(300)]
    path = write_jsonl(tmp_path / "in.jsonl", [{"text": d} for d in docs])
    out = tmp_path / "out"
    tokenize([path], out, ENCODING, workers=1, progress=False, split_bytes=2048)
    manifest = json.loads((out / "manifest.json").read_text())
    assert len(manifest["shards"]) > 3
    # the same size, another time and one byte changed inside the third task's range
    data = bytearray(path.read_bytes())
    spans = split_input(path, 2048)
    at = data.index(b"z", spans[1].byte_range[1])
    assert data.index(b"\n", spans[1].byte_range[1]) > at
    data[at : at + 1] = b"Z"
    path.write_bytes(bytes(data))
    again = tokenize([path], out, ENCODING, workers=1, progress=False, split_bytes=2048)
    assert again.tasks_skipped == again.tasks - 1
    docs = [json.loads(line)["text"] for line in data.splitlines()]
    stems = sorted(json.loads((out / "manifest.json").read_text())["shards"])
    assert [d for stem in stems for d in READERS["parquet"](out / stem)] == expected(tok, docs)
