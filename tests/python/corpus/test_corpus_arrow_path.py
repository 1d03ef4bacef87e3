"""Parquet text columns and jsonl blocks reach the encoder as Arrow arrays,
read in place, and every output format is byte for byte what the
Python-string path writes."""

from __future__ import annotations

import json

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import fennimar.corpus.jsonl_reader as jsonl_reader
import fennimar.corpus.readers as readers
from corpus_files import tree_bytes, write_jsonl
from fennimar.corpus import tokenize

ENCODING = "cl100k_base"
DOCS = [f"doc {i}: " + "日本語 and words " * (i % 9) + "<|endoftext|>" * (i % 4 == 0) for i in range(400)]


def _without_times(tree: dict[str, bytes]) -> dict[str, bytes]:
    # The manifest records CPU seconds and times; everything else must match.
    out = dict(tree)
    for name, data in tree.items():
        if name.endswith(".json"):
            out[name] = json.dumps(_drop_times(json.loads(data)), sort_keys=True).encode()
    return out


def _drop_times(value):
    if isinstance(value, dict):
        return {k: _drop_times(v) for k, v in value.items()
                if not any(w in k for w in ("seconds", "time", "_at", "created", "elapsed"))}
    if isinstance(value, list):
        return [_drop_times(v) for v in value]
    return value


@pytest.mark.parametrize("fmt,extra", [
    ("parquet", {"keep": ["id"]}),
    ("megatron", {"append_eos": True}),
    ("bin", {"allow_special": True}),
    ("megatron", {"split_bytes": 4096, "shard_size": 500, "shuffle": 7}),
])
def test_outputs_are_those_of_the_python_string_path(cl100k, tmp_path, monkeypatch, fmt, extra):
    types = [pa.string(), pa.large_string(), pa.binary()]
    for k, t in enumerate(types):
        texts = [d.encode() for d in DOCS] if t == pa.binary() else DOCS
        pq.write_table(pa.table({"text": pa.array(texts, type=t), "id": range(len(DOCS))}),
                       tmp_path / f"in{k}.parquet", row_group_size=100)
    inputs = [str(tmp_path / f"in{k}.parquet") for k in range(len(types))]
    inputs.append(str(write_jsonl(tmp_path / "in.jsonl", [{"text": d, "id": str(i)} for i, d in enumerate(DOCS)])))
    seen = []
    encode_arrow = type(cl100k).encode_arrow

    def counted(self, texts, **kw):
        seen.append(type(texts).__name__)
        return encode_arrow(self, texts, **kw)

    monkeypatch.setattr(type(cl100k), "encode_arrow", counted)
    tokenize(inputs, tmp_path / "native", ENCODING, format=fmt, progress=False, workers=1, **extra)
    assert seen and set(seen) <= {"StringArray", "LargeStringArray", "BinaryArray"}  # read in place
    monkeypatch.setattr(readers, "encodable_in_place", lambda array: False)
    monkeypatch.setattr(jsonl_reader, "encodable_in_place", lambda array: False)
    seen.clear()
    tokenize(inputs, tmp_path / "strings", ENCODING, format=fmt, progress=False, workers=1, **extra)
    assert not seen
    native, strings = tree_bytes(tmp_path / "native"), tree_bytes(tmp_path / "strings")
    assert _without_times(native) == _without_times(strings)


def test_bad_rows_still_take_the_path_that_reports_each(cl100k, tmp_path):
    bad = pa.array([b"fine", b"ab\xffcd", None, b"also fine"], type=pa.binary()).cast(pa.string(), safe=False)
    pq.write_table(pa.table({"text": bad}), tmp_path / "bad.parquet")
    summary = tokenize([str(tmp_path / "bad.parquet")], tmp_path / "out", ENCODING, progress=False, workers=1,
                       skip_bad=True)
    assert summary.documents == 2
    shard = json.loads((tmp_path / "out" / "manifest.json").read_text())["shards"]["bad"]
    assert shard["bad_documents_listed"] == [{"reason": "invalid UTF-8 at byte 2", "row": 1},
                                             {"reason": "null text", "row": 2}]


TEXT_TYPES = [pa.string(), pa.large_string(), pa.string_view(), pa.binary(), pa.large_binary(), pa.binary_view(),
              pa.dictionary(pa.int32(), pa.string())]


@pytest.mark.parametrize("data_type", TEXT_TYPES, ids=str)
def test_every_arrow_text_type_is_read_in_place_with_its_bytes_counted(cl100k, data_type):
    from fennimar.arrow_text_types import text_bytes

    texts = DOCS[:50]
    array = pa.array(texts).cast(data_type) if not pa.types.is_dictionary(data_type) else pa.array(texts).dictionary_encode()
    assert jsonl_reader.encodable_in_place(array)
    assert text_bytes(array) == sum(len(t.encode()) for t in texts)
    lists = cl100k.encode_arrow(array)
    assert [lists.tokens[lists.offsets[i]:lists.offsets[i + 1]].tolist() for i in range(len(texts))] == \
        [cl100k.encode_ordinary(t) for t in texts]


def test_a_parquet_string_view_column_reaches_the_encoder_in_place(cl100k, tmp_path, monkeypatch):
    pq.write_table(pa.table({"text": pa.array(DOCS, type=pa.string_view())}), tmp_path / "views.parquet")
    seen = []
    encode_arrow = type(cl100k).encode_arrow

    def counted(self, texts, **kw):
        seen.append(texts.type)
        return encode_arrow(self, texts, **kw)

    monkeypatch.setattr(type(cl100k), "encode_arrow", counted)
    summary = tokenize([str(tmp_path / "views.parquet")], tmp_path / "out", ENCODING, progress=False, workers=1)
    assert seen and summary.text_bytes == sum(len(d.encode()) for d in DOCS)
    ids = pq.read_table(tmp_path / "out" / "views.parquet").column("input_ids").to_pylist()
    assert ids == [cl100k.encode_ordinary(d) for d in DOCS]
