"""Chunked encoding of large files gives exactly the ids of one whole encode."""

from __future__ import annotations

import io
import os
import random
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from _fennimar import Tokenizer
from fennimar.stream import is_safe_cut, iter_chunks
from tiny_encoding import make_encoding, write_vocab

SCANNERS = ["cl100k", "llama3", "qwen", "o200k", "tekken", "gpt2"]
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
        # The line feed must follow a character that is not whitespace (GPT-2
        # cuts "\n\n" before "b" into "\n" "\n", but keeps it whole at the end).
        (b"a\n\nb", 3, False),
        (b"a \nb", 3, False),
        (b"a\r\nb", 3, False),
        (b"a\xc2\xa0\nb", 4, False),  # no-break space
        (b"a\xe3\x80\x80\nb", 5, False),  # ideographic space
        (b"\xa0\nb", 2, False),  # a lone 0xA0 reads as no-break space
        (b"\xe4\xb8\xad\nb", 4, True),
        (b"\xf0\x9f\x98\x80\nb", 5, True),
        (b"a\n/b", 2, False),
        (b"a\n\xe4\xb8\xad", 2, True),  # a CJK character
        (b"a\n\xcc\x81", 2, False),  # a combining mark
        (b"a\n\xc2\xa0", 2, False),  # no-break space
        (b"a\n\xe4", 2, False),  # truncated character
        (b"ab", 1, False),
        # A lead byte before the line feed takes it as a continuation byte.
        (b"\xe9\n123", 2, False),
        (b"\xc3\nabc", 2, False),
        (b"\xf0a\nabc", 3, False),
        (b"\xf0ab\nabc", 4, False),
        (b"\xe9ab\nabc", 4, True),  # its two bytes end before the line feed
        (b"\xf8\nabc", 2, True),  # 0xF8-0xFF take no continuation bytes
        (b"\x80\nabc", 2, True),  # nor does a stray continuation byte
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


# Pieces of malformed UTF-8 to put near line feeds: lead bytes of every
# length, continuation bytes and bytes that lead nothing.
MALFORMED = [b"\n", b"\n", b"\n", b"a", b"1", b" ", b"/", b"\xc3", b"\xdf", b"\xe9", b"\xef", b"\xf0", b"\xf7",
             b"\xf8", b"\xff", b"\x80", b"\xbf", b"\xc3\xa9", b"\xcc\x81", b"\xe4\xb8\xad", b"\xf0\x9f\x98\x80"]



@pytest.fixture(scope="module")
def dense_encodings(encodings):
    """Encodings in which every string of one to three bytes of MALFORMED is a token,
    so that ids show where the scanner ended each piece."""
    d = encodings[1]
    alphabet = sorted(set(b"".join(MALFORMED)))
    pairs = [bytes([a, b]) for a in alphabet for b in alphabet]
    triples = [p + bytes([c]) for p in pairs for c in alphabet]
    write_vocab(d / "dense.vocab", [bytes([b]) for b in range(256)] + pairs + triples)
    toks = {}
    for scanner in SCANNERS:
        (d / f"dense_{scanner}.vocab").write_bytes((d / "dense.vocab").read_bytes())
        (d / f"dense_{scanner}.enc").write_text(f"scanner={scanner}\nnfc={int(scanner == 'qwen')}\nid_offset=0\n")
        toks[scanner] = Tokenizer(f"dense_{scanner}", str(d))
    return toks


@settings(max_examples=150, deadline=None)
@given(parts=st.lists(st.sampled_from(MALFORMED), max_size=40), size=st.integers(1, 9))
def test_chunked_equals_whole_on_malformed_utf8(dense_encodings, parts, size):
    text = b"".join(parts)
    chunks = list(iter_chunks(io.BytesIO(text), size))
    assert b"".join(chunks) == text
    for scanner, tok in dense_encodings.items():
        whole = tok.encode_ordinary(text)
        got = [i for c in chunks for i in tok.encode_ordinary(c)]
        assert got == whole, (scanner, text, size)


def test_cli_file_and_small_chunks_agree_on_malformed_utf8(encodings, dense_encodings, tmp_path):
    path = tmp_path / "malformed.txt"
    path.write_bytes(b"hello world\n\xe9\n123 apples\n" * 4)
    env = dict(os.environ, FENNIMAR_DATA_DIR=str(encodings[1]))
    ids = {}
    for size in ("1", "1000"):
        done = subprocess.run([sys.executable, "-m", "fennimar", "encode", "-e", "dense_cl100k", "--file", str(path),
                               "--chunk-bytes", size], env=env, capture_output=True, text=True, check=True)
        ids[size] = [int(x) for x in done.stdout.split()]
    assert ids["1"] == ids["1000"] == dense_encodings["cl100k"].encode_ordinary(path.read_bytes())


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


@pytest.mark.parametrize("allow_special", [False, True], ids=["as text", "as ids"])
def test_cli_text_one_chunk_and_many_chunks_agree(tmp_path, allow_special):
    # A short text goes through the single-text calls, a long input through
    # batches of chunks: both give the API's ids, special tokens included.
    make_encoding(tmp_path, "tiny_sp", specials=[(b"<|end|>", 5000)])
    tok = Tokenizer("tiny_sp", str(tmp_path))
    text = "".join(random.Random(5).choice(PARTS + ["<|end|>"]) for _ in range(3000))
    path = tmp_path / "in.txt"
    path.write_text(text, encoding="utf-8")
    want = tok.encode_with_special(text) if allow_special else tok.encode_ordinary(text)
    base = [sys.executable, "-m", "fennimar", "encode", "-e", "tiny_sp"] + ["--allow-special"] * allow_special
    env = dict(os.environ, FENNIMAR_DATA_DIR=str(tmp_path))
    for how in (["--", text], ["--file", str(path)], ["--file", str(path), "--chunk-bytes", "500"]):
        for count in ([], ["--count"]):
            done = subprocess.run(base + count + how, env=env, capture_output=True, text=True, check=True)
            assert [int(x) for x in done.stdout.split()] == ([len(want)] if count else want), (how[:-1], count)
