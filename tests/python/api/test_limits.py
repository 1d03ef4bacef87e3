"""Sizes at the edges: a huge batch of tiny texts, a batch holding one
100 MB text, long single pieces, and the 4 GiB per-call limit.

The 4 GiB limit itself is covered without allocating 4 GiB by the C++ test
SizeLimit.FourGiBIsRejectedBeforeAnyRead (tests/cpp/encode/concurrency_test.cpp),
which hands encode_ordinary a view whose size is 2**32 over a 16-byte buffer:
the check must come before any read. The Python round trip through a real
4 GiB string needs well over 12 GB of memory and runs only when
FENNIMAR_TEST_4GIB=1 is set.
"""

from __future__ import annotations

import os

import numpy as np
import pytest

from _fennimar import Tokenizer

LIMIT_MESSAGE = "fennimar: input exceeds 4 GiB per encode() call \u2014 split it"


@pytest.fixture(scope="module")
def cl100k(data_dir):
    for f in ("cl100k.vocab", "uniclass.bin"):
        if not (data_dir / f).is_file():
            pytest.skip(f"cl100k_base: {f} not in {data_dir} (run `make data`)")
    return Tokenizer("cl100k_base", str(data_dir))


def test_huge_batch_of_tiny_texts(cl100k):
    words = ["a", "b c", "", " ", "中", "1", "é", "\n", "hello", "x'y"]
    texts = [words[i % len(words)] + words[(i * 7) % len(words)] for i in range(300_000)]
    tokens, offsets = cl100k.encode_batch(texts)
    assert tokens.dtype == np.uint32 and offsets.dtype == np.int64
    assert len(offsets) == len(texts) + 1 and offsets[0] == 0 and offsets[-1] == len(tokens)
    assert np.all(np.diff(offsets) >= 0)
    for i in list(range(0, len(texts), 9973)) + [len(texts) - 1]:
        assert tokens[offsets[i] : offsets[i + 1]].tolist() == cl100k.encode_ordinary(texts[i]), i
    single, single_offsets = cl100k.encode_batch(texts[:5000], threads=1)
    assert single.tolist() == tokens[: offsets[5000]].tolist()
    assert single_offsets.tolist() == offsets[:5001].tolist()


@pytest.mark.slow
def test_batch_with_one_100_mb_text(cl100k):
    unit = "The quick brown fox jumps over 13 lazy dogs; 中文文本 and café.\n"
    big = unit * (100_000_000 // len(unit.encode()))
    texts = ["tiny", big, "", "end"]
    tokens, offsets = cl100k.encode_batch(texts, threads=4)
    assert len(offsets) == 5
    assert tokens[offsets[0] : offsets[1]].tolist() == cl100k.encode_ordinary("tiny")
    assert offsets[2] == offsets[3]
    assert tokens[offsets[3] : offsets[4]].tolist() == cl100k.encode_ordinary("end")
    ids = tokens[offsets[1] : offsets[2]]
    assert len(ids) == cl100k.count(big)
    assert cl100k.decode_bytes(ids.tolist()) == big.encode()


@pytest.mark.parametrize(
    "text",
    [
        "x" * 1_000_000,  # one piece of a million bytes
        " " * 1_000_000,
        "1" * 1_000_000,
        "中" * 300_000,
        "\u0301" * 300_000,
        "a\u0301" * 200_000,
        "!" * 1_000_000,
    ],
    ids=["letters", "spaces", "digits", "cjk", "marks", "letter-mark", "punct"],
)
def test_long_single_pieces_round_trip(cl100k, text):
    ids = cl100k.encode_ordinary(text)
    assert cl100k.decode_bytes(ids) == text.encode()
    assert cl100k.count(text) == len(ids)


@pytest.mark.skipif(os.environ.get("FENNIMAR_TEST_4GIB") != "1", reason="needs >12 GB of memory; set FENNIMAR_TEST_4GIB=1")
def test_four_gib_text_is_rejected(cl100k):
    text = "x" * (1 << 32)
    with pytest.raises(ValueError) as exc:
        cl100k.encode_ordinary(text)
    assert str(exc.value) == LIMIT_MESSAGE
    with pytest.raises(ValueError) as exc:
        cl100k.encode_batch(["a", text], threads=2)
    assert str(exc.value) == LIMIT_MESSAGE
