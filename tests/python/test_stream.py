"""Chunked encoding of large files gives exactly the ids of one whole encode."""

from __future__ import annotations

import io
import os
import random
import subprocess
import sys

import pytest

from _fennimar import Tokenizer
from fennimar.stream import is_safe_cut, iter_chunks
from tiny_encoding import make_encoding

SCANNERS = ["cl100k", "llama3", "qwen", "o200k", "tekken"]
PARTS = ["\n", "\n", "\n\n", " ", "  ", "\t", "/", "a", "Hello", "x'", "'s", "12345", "!!", "中文", "\u0301",
         "\u00a0", "\u3000", "é", "\r\n", " /", "/\n/", "ab\n", "\n ", "\n\t"]


@pytest.fixture(scope="module")
def encodings(tmp_path_factory):
    d = tmp_path_factory.mktemp("stream")
    for scanner in SCANNERS:
        make_encoding(d, f"tiny_{scanner}", scanner=scanner, nfc=scanner == "qwen")
    return {s: Tokenizer(f"tiny_{s}", str(d)) for s in SCANNERS}, d


def test_cut_rule_table():
    cases = [
        (b"a\nb", 2, True),
        (b"a\n b", 2, False),
        (b"a\n\nb", 2, False),
        (b"a\n/b", 2, False),
        (b"a\n\xe4\xb8\xad", 2, True),  # a CJK character
        (b"a\n\xcc\x81", 2, False),  # a combining mark
        (b"a\n\xc2\xa0", 2, False),  # no-break space
        (b"a\n\xe4", 2, False),  # truncated character
        (b"ab", 1, False),
    ]
    for buf, pos, want in cases:
        assert is_safe_cut(buf, pos) == want, (buf, pos)


@pytest.mark.parametrize("scanner", SCANNERS)
def test_chunked_equals_whole(encodings, scanner):
    tok = encodings[0][scanner]
    rng = random.Random(scanner)
    for _ in range(300):
        text = "".join(rng.choice(PARTS) for _ in range(rng.randint(0, 60))).encode()
        whole = tok.encode_ordinary(text)
        for size in (1, 7, 64):
            chunks = list(iter_chunks(io.BytesIO(text), size))
            assert b"".join(chunks) == text
            got = [i for c in chunks for i in tok.encode_ordinary(c)]
            assert got == whole, (text, size)


def test_cli_count_and_encode_match_api(encodings, tmp_path):
    toks, d = encodings
    text = "".join(random.Random(3).choice(PARTS) for _ in range(20000))
    path = tmp_path / "big.txt"
    path.write_text(text, encoding="utf-8")
    env = dict(os.environ, FENNIMAR_DATA_DIR=str(d))
    base = [sys.executable, "-m", "fennimar"]
    counted = subprocess.run(base + ["encode", "--count", "-e", "tiny_o200k", "--file", str(path),
                                     "--chunk-bytes", "1000"], env=env, capture_output=True, text=True, check=True)
    assert int(counted.stdout) == toks["o200k"].count(text)
    encoded = subprocess.run(base + ["encode", "-e", "tiny_o200k", "--file", str(path), "--chunk-bytes", "1000"],
                             env=env, capture_output=True, text=True, check=True)
    assert [int(x) for x in encoded.stdout.split()] == toks["o200k"].encode_ordinary(text)
