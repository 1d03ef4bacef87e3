"""fennimar.arrow: string arrays to list<uint32> token arrays."""

from __future__ import annotations

import numpy as np
import pyarrow as pa
import pytest

import fennimar
import fennimar.arrow

ENCODING = "cl100k_base"
TEXTS = ["hello world", "", None, "日本語 🙂", "<|endoftext|> stays text", "x" * 1000]


@pytest.fixture(scope="module")
def tok(cl100k):
    return cl100k


def _utf8(texts):
    return [None if t is None else t.encode() for t in texts]


@pytest.mark.parametrize("make", [
    lambda: pa.array(TEXTS, type=pa.string()),
    lambda: pa.array(TEXTS, type=pa.large_string()),
    lambda: pa.chunked_array([TEXTS[:2], TEXTS[2:]], type=pa.string()),
    lambda: pa.array(TEXTS * 2, type=pa.string()).dictionary_encode().slice(len(TEXTS)),
    lambda: pa.chunked_array([pa.array(TEXTS[:3]).dictionary_encode(), pa.array(TEXTS[3:]).dictionary_encode()]),
    lambda: pa.array(_utf8(TEXTS), type=pa.binary()),
    lambda: pa.array(_utf8(TEXTS), type=pa.large_binary()),
    lambda: pa.array(_utf8(TEXTS), type=pa.binary()).dictionary_encode(),
], ids=["string", "large_string", "chunked", "dictionary", "chunked dictionaries", "binary", "large_binary",
        "dictionary of binary"])
def test_encode_arrow_equals_encode_per_row(tok, make):
    ids = fennimar.arrow.encode_arrow(ENCODING, make())
    assert ids.type == pa.list_(pa.uint32())
    assert ids.to_pylist() == [None if t is None else tok.encode_ordinary(t) for t in TEXTS]


def test_binary_values_are_encoded_as_bytes(tok):
    raw = [b"ok \xff\xfe bytes", "é".encode()[:1]]
    ids = fennimar.arrow.encode_arrow(tok, pa.array(raw, type=pa.binary()))
    assert ids.to_pylist() == [tok.encode_ordinary(r) for r in raw]


def test_list_array_shares_the_token_buffer():
    tokens = np.arange(10, dtype=np.uint32)
    arr = fennimar.arrow.list_array(tokens, np.array([0, 3, 10], dtype=np.int64))
    assert arr.to_pylist() == [[0, 1, 2], list(range(3, 10))]
    assert arr.values.buffers()[1].address == tokens.ctypes.data


MISUSE = [
    # (what, call, error type, words)
    ("numbers", lambda tok: fennimar.arrow.encode_arrow(tok, pa.array([1, 2])), TypeError,
     "expected an array of strings, got int64"),
    ("a Python list", lambda tok: fennimar.arrow.encode_arrow(tok, ["a"]), TypeError,
     "expected a pyarrow Array or ChunkedArray of strings, got list"),
    ("threads -1", lambda tok: fennimar.arrow.encode_arrow(tok, pa.array(["a"]), threads=-1), ValueError,
     "threads must be >= 0"),
    ("threads a string", lambda tok: fennimar.arrow.encode_arrow(tok, pa.array(["a"]), threads="2"), TypeError,
     "threads must be an int, not str"),
    ("invalid UTF-8", lambda tok: fennimar.arrow.encode_arrow(
        tok, pa.array([b"fine", b"ab\xffcd"], type=pa.binary()).cast(pa.string(), safe=False)), ValueError,
     r"row 1 of the array is not valid UTF-8 \(at byte 2\)"),
    ("output column exists", lambda tok: fennimar.arrow.encode_table(tok, pa.table({"text": ["a"], "input_ids": [1]})),
     ValueError, 'already has a column "input_ids"'),
    ("applied twice", lambda tok: fennimar.arrow.encode_table(tok, fennimar.arrow.encode_table(tok, pa.table(
        {"text": ["a"]}))), ValueError, 'already has a column "input_ids"'),
]


@pytest.mark.parametrize("what,call,error,words", MISUSE, ids=[m[0] for m in MISUSE])
def test_misuse_gives_a_clear_error(tok, what, call, error, words):
    with pytest.raises(error, match=words):
        call(tok)


def test_datasets_map_batched(tok):
    datasets = pytest.importorskip("datasets", reason="Hugging Face datasets is a test dependency")
    texts = [f"row {i}: " + "words " * i for i in range(40)]
    ds = datasets.Dataset.from_dict({"text": texts}).with_format("arrow")
    ds = ds.map(lambda t: fennimar.arrow.encode_table(ENCODING, t), batched=True, batch_size=16)
    assert ds.features["input_ids"].feature.dtype == "uint32"
    assert ds.with_format(None)["input_ids"] == [tok.encode_ordinary(t) for t in texts]
