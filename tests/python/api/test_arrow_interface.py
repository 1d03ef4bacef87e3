"""Arrow in and out through the PyCapsule interface: encode_arrow, count_arrow, count_batch, TokenLists."""

from __future__ import annotations

import gc

import numpy as np
import pyarrow as pa
import pytest

TEXTS = ["hello world", "", None, "日本語 🙂", "<|endoftext|> stays text", "x" * 1000, "a text longer than twelve"]
STRING_TYPES = [pa.string(), pa.large_string(), pa.string_view()]
BINARY_TYPES = [pa.binary(), pa.large_binary(), pa.binary_view()]


def _values(t: pa.DataType):
    if t in BINARY_TYPES:
        return [None if x is None else x.encode() for x in TEXTS]
    return TEXTS


def _dictionary(t: pa.DataType) -> pa.Array:
    # Indices out of order, repeated, with a null of their own and a null value.
    values = pa.array(_values(t), type=t)
    order = [6, 0, None, 3, 2, 1, 4, 5, 0, 6]
    return pa.DictionaryArray.from_arrays(pa.array(order, type=pa.int16()), values)


def _rows(array) -> list:
    return array.to_pylist()


# (name, make the input, the rows it holds as Python values)
CASES = []
for _t in STRING_TYPES + BINARY_TYPES:
    CASES += [
        (f"{_t}", lambda t=_t: pa.array(_values(t), type=t)),
        (f"{_t} sliced", lambda t=_t: pa.array(_values(t), type=t).slice(2, 4)),
        (f"{_t} chunked", lambda t=_t: pa.chunked_array([pa.array(_values(t)[:3], type=t),
                                                          pa.array([], type=t),
                                                          pa.array(_values(t)[3:], type=t).slice(1)])),
        (f"dictionary of {_t}", lambda t=_t: _dictionary(t)),
        (f"dictionary of {_t} sliced", lambda t=_t: _dictionary(t).slice(3)),
    ]
CASES += [
    ("table column", lambda: pa.table({"id": range(len(TEXTS)), "text": TEXTS})),
    ("record batch sliced", lambda: pa.record_batch({"text": TEXTS}).slice(1, 5)),
    ("uint8 dictionary chunks", lambda: pa.chunked_array(
        [pa.array(TEXTS[:4]).dictionary_encode(), pa.array(TEXTS[4:]).dictionary_encode()])),
]


def _expected(tok, rows) -> list:
    return [None if r is None else tok.encode_ordinary(r) for r in rows]


def _plain_rows(data) -> list:
    if isinstance(data, (pa.Table, pa.RecordBatch)):
        data = data.column("text")
    if isinstance(data, pa.ChunkedArray):
        return [v for chunk in data.chunks for v in _plain_rows(chunk)]
    if pa.types.is_dictionary(data.type):
        return [None if v is None else v for v in data.to_pylist()]
    return data.to_pylist()


@pytest.mark.parametrize("name,make", CASES, ids=[c[0] for c in CASES])
def test_every_arrow_layout_gives_the_ids_of_encode_ordinary(cl100k, name, make):
    data = make()
    column = "text" if isinstance(data, (pa.Table, pa.RecordBatch)) else None
    rows = _plain_rows(data)
    expected = _expected(cl100k, rows)
    for threads in (1, 2):
        lists = cl100k.encode_arrow(data, column=column, threads=threads)
        arr = pa.array(lists)
        assert arr.type == pa.list_(pa.uint32())
        assert arr.to_pylist() == expected
        assert lists.null_count == sum(r is None for r in rows)
        counts = cl100k.count_arrow(data, column=column, threads=threads)
        assert counts.dtype == np.int64
        assert counts.tolist() == [0 if e is None else len(e) for e in expected]


def test_tokens_and_offsets_are_encode_batchs_arrays(cl100k):
    texts = [t or "" for t in TEXTS]
    lists = cl100k.encode_arrow(pa.array(texts))
    tokens, offsets = cl100k.encode_batch(texts)
    assert np.array_equal(lists.tokens, tokens) and np.array_equal(lists.offsets, offsets)
    assert lists.tokens.dtype == np.uint32 and not lists.tokens.flags.writeable
    assert len(lists) == len(texts)
    with_special = pa.array(cl100k.encode_arrow(pa.array(texts), with_special=True)).to_pylist()
    assert with_special == [cl100k.encode_with_special(t) for t in texts]


def test_invalid_utf8_names_the_row_of_the_whole_input_and_the_byte(cl100k):
    bad = pa.array([b"fine", b"ab\xffcd"], type=pa.binary()).cast(pa.string(), safe=False)
    chunked = pa.chunked_array([pa.array(["one", "two"]), bad])
    for call in (cl100k.encode_arrow, cl100k.count_arrow):
        with pytest.raises(ValueError, match=r"^fennimar: row 3 of the array is not valid UTF-8 \(at byte 2\)$"):
            call(chunked, threads=2)
    # Binary rows are bytes: any bytes encode.
    raw = pa.array([b"ab\xffcd"], type=pa.binary())
    assert pa.array(cl100k.encode_arrow(raw)).to_pylist() == [cl100k.encode_ordinary(b"ab\xffcd")]


def test_exported_arrays_share_the_ids_and_outlive_every_python_owner(cl100k):
    texts = [f"document {i} " * (i % 50) for i in range(2000)]
    expected = _expected(cl100k, texts)
    lists = cl100k.encode_arrow(pa.array(texts))
    arr = pa.array(lists)
    assert arr.values.buffers()[1].address == lists.tokens.ctypes.data  # no copy
    tokens = lists.tokens
    del lists, tokens
    gc.collect()
    # Memory of the size the ids had, written over: a freed buffer would be reused.
    churn = [np.full(arr.values.nbytes // 4 + 1, 0xDEAD, dtype=np.uint32) for _ in range(4)]
    assert arr.to_pylist() == expected
    del churn


def test_id_type_and_requested_schemas_choose_the_layout(cl100k):
    lists = cl100k.encode_arrow(pa.array(["hello", "world"]))
    assert pa.array(lists, type=pa.list_(pa.int32())).type == pa.list_(pa.int32())
    large = pa.array(lists, type=pa.large_list(pa.uint32()))
    assert large.type == pa.large_list(pa.uint32())
    assert large.to_pylist() == [[15339], [14957]]
    signed = cl100k.encode_arrow(pa.array(["hello"]), id_type="int32")
    assert pa.array(signed).type == pa.list_(pa.int32())
    assert pa.array(signed).to_pylist() == [[15339]]


def test_polars_and_duckdb_read_and_give_arrow_in_place(cl100k):
    pl = pytest.importorskip("polars", reason="Polars is a test dependency")
    duckdb = pytest.importorskip("duckdb", reason="DuckDB is a test dependency")
    texts = ["hello world", None, "polars and duckdb"]
    expected = _expected(cl100k, texts)
    series = pl.Series("text", texts)  # string_view inside
    lists = cl100k.encode_arrow(series)
    assert pl.Series(lists).to_list() == expected
    assert cl100k.count_arrow(pl.DataFrame({"text": texts}), column="text").tolist() == [2, 0, 5]
    relation = duckdb.sql("select * from (values ('hello world'), (NULL), ('polars and duckdb')) t(text)")
    assert pa.array(cl100k.encode_arrow(relation)).to_pylist() == expected
    ids = lists  # noqa: F841  (DuckDB finds the object by its name)
    if int(duckdb.__version__.split(".")[0]) >= 2:
        assert duckdb.sql("select * from ids").fetchall() == [(e,) for e in expected]
    else:  # DuckDB 1.x (the last for Python 3.10) scans only its known types by name
        ids = pa.table({"ids": lists})  # noqa: F841
        assert duckdb.sql("select * from ids").fetchall() == [(e,) for e in expected]


def test_count_batch_counts_without_ids_and_honours_limit(cl100k):
    texts = ["hello world", "", "x" * 3000, b"raw \xff bytes"]
    assert cl100k.count_batch(texts).tolist() == [len(cl100k.encode_ordinary(t)) for t in texts]
    limited = cl100k.count_batch(texts, limit=3, threads=2)
    assert limited.dtype == np.int64
    assert limited[:2].tolist() == [2, 0] and limited[2] > 3
    assert cl100k.count_arrow(pa.array(texts[:3]), limit=3)[2] > 3


MISUSE = [
    ("a list", lambda tok: tok.encode_arrow(["a"]), TypeError,
     "expected Arrow texts .* got list"),
    ("numbers", lambda tok: tok.encode_arrow(pa.array([1, 2])), TypeError, "expected an array of strings, got int64"),
    ("a list column", lambda tok: tok.count_arrow(pa.array([["a"]])), TypeError,
     "expected an array of strings, got list"),
    ("two columns, none named", lambda tok: tok.encode_arrow(pa.table({"a": ["x"], "b": ["y"]})), TypeError,
     "has 2 columns \\('a', 'b'\\); name the column"),
    ("no such column", lambda tok: tok.encode_arrow(pa.table({"a": ["x"]}), column="text"), TypeError,
     "has no column 'text' \\(it has 'a'\\)$"),
    # A name that would break the line is shown escaped, as repr shows it.
    ("no such column, a newline in its name", lambda tok: tok.encode_arrow(pa.table({"a\nb": ["x"]}), column="t\nx"),
     TypeError, "has no column 't\\\\nx' \\(it has 'a\\\\nb'\\)$"),
    ("column not a str", lambda tok: tok.encode_arrow(pa.table({"a": ["x"]}), column=1), TypeError,
     "column must be a str"),
    ("id_type", lambda tok: tok.encode_arrow(pa.array(["a"]), id_type="int64"), ValueError,
     'id_type must be "uint32" or "int32"'),
    ("threads", lambda tok: tok.encode_arrow(pa.array(["a"]), threads=-1), ValueError, "threads must be >= 0"),
    ("limit", lambda tok: tok.count_arrow(pa.array(["a"]), limit=-1), ValueError, "limit must be >= 0"),
    ("count_batch of a str", lambda tok: tok.count_batch("abc"), TypeError, "texts must be a sequence of str"),
    ("count_batch item", lambda tok: tok.count_batch(["a", 3]), TypeError, r"texts\[1\] must be str or bytes"),
]


@pytest.mark.parametrize("what,call,error,words", MISUSE, ids=[m[0] for m in MISUSE])
def test_misuse_gives_a_clear_error(cl100k, what, call, error, words):
    with pytest.raises(error, match=words):
        call(cl100k)


def test_utf8_check_agrees_with_pythons_decoder(cl100k):
    # Python's decoder is the oracle: where it starts its error, the check names the byte.
    import random

    rng = random.Random(33)
    pieces = [b"a", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x99\x82", b"\x80", b"\xc0\xaf", b"\xe0\x80\xaf",
              b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xf5", b"\xff", b"\xe2\x82", b"\xf0\x9f\x99", b"\xc3"]
    for _ in range(400):
        raw = b"".join(rng.choice(pieces) for _ in range(rng.randrange(1, 8)))
        array = pa.array([b"ok", raw], type=pa.binary()).cast(pa.string(), safe=False)
        try:
            raw.decode("utf-8")
        except UnicodeDecodeError as exc:
            with pytest.raises(ValueError, match=rf"row 1 of the array is not valid UTF-8 \(at byte {exc.start}\)"):
                cl100k.count_arrow(array)
        else:
            assert cl100k.count_arrow(array)[1] == len(cl100k.encode_ordinary(raw))
