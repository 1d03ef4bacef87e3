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


@pytest.mark.parametrize("make", [
    lambda: pa.array(TEXTS, type=pa.string()),
    lambda: pa.array(TEXTS, type=pa.large_string()),
    lambda: pa.chunked_array([TEXTS[:2], TEXTS[2:]], type=pa.string()),
], ids=["string", "large_string", "chunked"])
def test_encode_arrow_equals_encode_per_row(tok, make):
    ids = fennimar.arrow.encode_arrow(ENCODING, make())
    assert ids.type == pa.list_(pa.uint32())
    assert ids.to_pylist() == [None if t is None else tok.encode_ordinary(t) for t in TEXTS]


def test_list_array_shares_the_token_buffer():
    tokens = np.arange(10, dtype=np.uint32)
    arr = fennimar.arrow.list_array(tokens, np.array([0, 3, 10], dtype=np.int64))
    assert arr.to_pylist() == [[0, 1, 2], list(range(3, 10))]
    assert arr.values.buffers()[1].address == tokens.ctypes.data


def test_encode_arrow_refuses_non_strings(tok):
    with pytest.raises(TypeError, match="expected an array of strings"):
        fennimar.arrow.encode_arrow(tok, pa.array([1, 2]))


def test_datasets_map_batched(tok):
    datasets = pytest.importorskip("datasets", reason="Hugging Face datasets is a test dependency")
    texts = [f"row {i}: " + "words " * i for i in range(40)]
    ds = datasets.Dataset.from_dict({"text": texts}).with_format("arrow")
    ds = ds.map(lambda t: fennimar.arrow.encode_table(ENCODING, t), batched=True, batch_size=16)
    assert ds.features["input_ids"].feature.dtype == "uint32"
    assert ds.with_format(None)["input_ids"] == [tok.encode_ordinary(t) for t in texts]
