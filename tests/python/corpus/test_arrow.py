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
     "expected Arrow texts .* got list"),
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


# The one-liners of fennimar.arrow's description, as users paste them.

def test_polars_map_batches_on_a_column(tok):
    pl = pytest.importorskip("polars", reason="Polars is a test dependency")
    texts = [f"polars row {i} " + "words " * (i % 7) for i in range(100)] + [None]
    df = pl.DataFrame({"text": texts})
    enc = tok
    df = df.with_columns(input_ids=pl.col("text").map_batches(
        lambda s: pl.Series(enc.encode_arrow(s)), return_dtype=pl.List(pl.UInt32)))
    assert df["input_ids"].to_list() == [None if t is None else tok.encode_ordinary(t) for t in texts]


def test_duckdb_arrow_function_returning_uinteger_lists(tok):
    duckdb = pytest.importorskip("duckdb", reason="DuckDB is a test dependency")
    enc = tok
    con = duckdb.connect()
    con.create_function("tokens", lambda texts: pa.array(enc.encode_arrow(texts)),
                        ["VARCHAR"], "UINTEGER[]", type="arrow")
    texts = [f"duck row {i} " + "quack " * (i % 5) for i in range(3000)]
    con.execute("create table docs as select * from (select unnest(?) as text)", [texts])
    got = con.sql("select text, tokens(text) as ids from docs").fetchall()
    assert len(got) == len(texts)
    assert all(ids == tok.encode_ordinary(text) for text, ids in got)
    assert con.sql("select typeof(tokens('a'))").fetchall() == [("UINTEGER[]",)]


def test_token_documents_for_litdata_optimize(tok, tmp_path):
    import pyarrow.parquet as pq

    texts = [f"document {i} " + "text " * (i % 13) for i in range(300)] + [None, ""]
    path = tmp_path / "docs.parquet"
    pq.write_table(pa.table({"id": range(len(texts)), "text": texts}), path, row_group_size=64)
    batches = pq.ParquetFile(path).iter_batches(columns=["text"], batch_size=50)
    docs = list(fennimar.arrow.token_documents(ENCODING, batches))
    kept = [t for t in texts if t is not None]
    assert len(docs) == len(kept)
    for doc, text in zip(docs, kept):
        assert doc.dtype == np.uint32 and doc.ndim == 1
        assert doc.tolist() == tok.encode_ordinary(text) + [tok.eot_token]
    plain = list(fennimar.arrow.token_documents(tok, ["a b", "c"], eos=False))
    assert [d.tolist() for d in plain] == [tok.encode_ordinary("a b"), tok.encode_ordinary("c")]


def test_count_arrow_counts_every_row(tok):
    texts = pa.chunked_array([["one two", None], ["three"]])
    assert fennimar.arrow.count_arrow(ENCODING, texts).tolist() == [2, 0, 1]
