"""Eight Python threads share one Tokenizer for a few hundred calls each, encoding,
counting, batch-encoding and decoding at once; every answer must equal the
single-threaded one. The methods release the interpreter lock, so the
threads really run the tokenizer concurrently (and its lock-free memo
fills while they race)."""

from __future__ import annotations

import random
import threading

import pytest

from _fennimar import Tokenizer

# encoding -> files it needs in the data directory
ENCODINGS = {
    "cl100k_base": ["cl100k.vocab", "uniclass.bin"],
    "o200k_base": ["o200k.vocab", "uniclass_o200k.bin"],
    "qwen3": ["qwen3.vocab", "uniclass.bin", "nfc.bin"],
}
THREADS = 8
CALLS_PER_THREAD = 300  # a count, not a time: a busy machine makes the test slower, never weaker

FRAGMENTS = [
    "Hello", " world", " the", "'s", "'LL", " ", "   ", "\n", "\r\n", "\t", "12345", "!!", "...",
    "中文", "日本語のテキスト", "\u3000", "é", "e\u0301", "A\u030a\u0301", "\u212b", "Ωμέγα", "привет",
    "𐐀𐐨", "😀👍", "\u0663\u0664", "<|endoftext|>", "McDonald's", "HELLOworld", "x\u2028y", "\u00a0",
]


def sample_texts(n: int = 120) -> list[str]:
    rng = random.Random(8)
    texts = ["", "a", "x" * 5000, " " * 300 + "end"]
    for _ in range(n):
        texts.append("".join(rng.choice(FRAGMENTS) for _ in range(rng.randrange(60))))
    return texts


def fresh_tokenizer(data_dir, name: str) -> Tokenizer:
    missing = [f for f in ENCODINGS[name] if not (data_dir / f).is_file()]
    if missing:
        pytest.skip(f"{name}: data files {missing} not in {data_dir} (run `make data`)")
    return Tokenizer(name, str(data_dir))


@pytest.mark.parametrize("name", list(ENCODINGS))
def test_eight_threads_agree_with_one(data_dir, name):
    reference = fresh_tokenizer(data_dir, name)
    shared = Tokenizer(name, str(data_dir))  # its memo starts empty under the threads
    texts = sample_texts()
    plain = [reference.encode_ordinary(t) for t in texts]
    special = [reference.encode(t, allowed_special="all") for t in texts]
    raw = [reference.decode_bytes(ids) for ids in plain]
    text_back = [reference.decode(ids) for ids in plain]
    chunk = texts[10:40]
    batch_tokens, batch_offsets = reference.encode_batch(chunk, threads=1)
    batch_special = reference.encode_batch(chunk, threads=1, with_special=True)

    errors: list[str] = []
    ops = {"encode_ordinary": 0, "encode": 0, "count": 0, "decode": 0, "encode_batch": 0, "decode_batch": 0}
    start = threading.Barrier(THREADS)

    def worker(seed: int) -> None:
        rng = random.Random(seed)
        start.wait()
        for _ in range(CALLS_PER_THREAD):
            i = rng.randrange(len(texts))
            op = rng.choice(list(ops))
            try:
                if op == "encode_ordinary":
                    ok = shared.encode_ordinary(texts[i]) == plain[i]
                elif op == "encode":
                    ok = shared.encode(texts[i], allowed_special="all") == special[i]
                elif op == "count":
                    ok = shared.count(texts[i]) == len(plain[i])
                elif op == "decode":
                    ok = shared.decode_bytes(plain[i]) == raw[i] and shared.decode(plain[i]) == text_back[i]
                elif op == "encode_batch":
                    tokens, offsets = shared.encode_batch(chunk, threads=3)
                    ok = tokens.tolist() == batch_tokens.tolist() and offsets.tolist() == batch_offsets.tolist()
                    st, so = shared.encode_batch(chunk, threads=2, with_special=True)
                    ok = ok and st.tolist() == batch_special[0].tolist() and so.tolist() == batch_special[1].tolist()
                else:
                    j = rng.randrange(len(texts) - 5)
                    ok = shared.decode_batch(plain[j : j + 5]) == text_back[j : j + 5]
            except Exception as exc:  # noqa: BLE001 - reported below with the op that raised it
                errors.append(f"{op} on text {i} raised {exc!r}")
                continue
            ops[op] += 1  # approximate under races; only a sanity count
            if not ok:
                errors.append(f"{op} on text {i} differs from the single-threaded result")

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[:10]
    assert all(n > 0 for n in ops.values()), ops
