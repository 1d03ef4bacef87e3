"""Exactness on the real vocabularies: the golden ids, and an independent slow
pipeline (regex pre-tokenization, unicodedata2 NFC, merge-loop BPE) on every
corpus file and on random strings."""

from __future__ import annotations

import gzip
import json
import random
import zlib
from pathlib import Path

import pytest

from _fennimar import Tokenizer
from reference import load_reference, nfc_keeping_malformed_bytes

ENCODINGS = ["cl100k_base", "o200k_base", "llama3", "qwen3", "tekken_nemo", "r50k_base"]
VOCAB_FILE = {
    "cl100k_base": "cl100k.vocab",
    "o200k_base": "o200k.vocab",
    "llama3": "llama3.vocab",
    "qwen3": "qwen3.vocab",
    "tekken_nemo": "tekken_nemo.vocab",
    "r50k_base": "r50k.vocab",
}
CORPUS_FILES = ["en.txt", "code.txt", "zh.txt", "ja.txt", "ru.txt", "de_fr_es.txt"]


def _tokenizer(name: str, data_dir: Path) -> Tokenizer:
    if not (data_dir / VOCAB_FILE[name]).exists():
        pytest.skip(f"{name} is not in the data directory {data_dir} (run `make data`)")
    return Tokenizer(name, str(data_dir))


_refs: dict[str, object] = {}


def _reference(name: str, data_dir: Path):
    if name not in _refs:
        _refs[name] = load_reference(name, data_dir)
    return _refs[name]


def _jsonl_texts(path: Path) -> list[str]:
    # Only "\n" ends a record: the texts hold other line separators (U+2028, U+0085).
    return [json.loads(line)["text"] for line in path.read_text(encoding="utf-8").split("\n") if line]


def _first_difference(a: list[int], b: list[int]) -> int:
    return next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))


@pytest.mark.parametrize("name", ENCODINGS)
@pytest.mark.parametrize("subset", ["multi", "tricky"])
def test_golden_ids(name, subset, data_dir, shared_dir):
    tok = _tokenizer(name, data_dir)
    golden = shared_dir / "golden" / f"{name}.{subset}.jsonl.gz"
    if not golden.exists():
        pytest.skip(f"no golden file {golden.name}")
    texts_path = shared_dir / "corpus" / "multi.jsonl" if subset == "multi" else shared_dir / "golden" / "tricky.jsonl"
    texts = _jsonl_texts(texts_path)
    mismatches = []
    with gzip.open(golden, "rt", encoding="utf-8") as f:
        for line in f:
            row = json.loads(line)
            got = tok.encode_ordinary(texts[row["i"]])
            if got != row["ids"]:
                mismatches.append((row["i"], texts[row["i"]][:80], _first_difference(got, row["ids"])))
    assert not mismatches, mismatches[:5]


@pytest.mark.parametrize("name", ENCODINGS)
@pytest.mark.parametrize("corpus_file", CORPUS_FILES + ["multi.jsonl"])
def test_corpus_matches_reference(name, corpus_file, data_dir, shared_dir):
    tok = _tokenizer(name, data_dir)
    ref = _reference(name, data_dir)
    path = shared_dir / "corpus" / corpus_file
    texts = _jsonl_texts(path) if corpus_file.endswith(".jsonl") else [path.read_text(encoding="utf-8")]
    for i, text in enumerate(texts):
        got, want = tok.encode_ordinary(text), ref.encode_ordinary(text)
        if got != want:
            at = _first_difference(got, want)
            context = tok.decode(want[max(0, at - 5) : at + 5])
            pytest.fail(f"{corpus_file}[{i}]: first difference at id {at}, around {context!r}")


ALPHABET = (
    list("abcxyzABCXYZsStTmMdDlLvVeErR") + list("0123456789") + ["'"] * 4 + [" "] * 6 + ["\t", "\r", "\n", "\n"]
    + list("/.,!?-_()$#") + ["\u00a0", "\u2028", "\u3000", "\u0301", "\u0316", "\u02b0", "\u01c5", "\u0130",
    "\u017f", "\u212a", "\u0663", "\u00b2", "中", "文", "字", "한", "국", "😀", "🙂", "𝐀", "𝐚", "é", "ü", "ß", "Д", "д"]
)


def random_text(rng: random.Random) -> str:
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 40)))


@pytest.mark.parametrize("name", ENCODINGS)
def test_random_strings_match_reference(name, data_dir):
    tok = _tokenizer(name, data_dir)
    ref = _reference(name, data_dir)
    rng = random.Random(zlib.crc32(name.encode()))
    for _ in range(3000):
        text = random_text(rng)
        assert tok.encode_ordinary(text) == ref.encode_ordinary(text), repr(text)


@pytest.mark.parametrize("name", ENCODINGS)
def test_random_bytes_round_trip(name, data_dir):
    """Lossless on any bytes; an NFC encoding changes only well-formed text, as NFC does."""
    tok = _tokenizer(name, data_dir)
    normalizes = _reference(name, data_dir).nfc
    rng = random.Random(7)
    for _ in range(3000):
        data = bytes(rng.randrange(256) for _ in range(rng.randint(0, 30)))
        want = nfc_keeping_malformed_bytes(data) if normalizes else data
        assert tok.decode_bytes(tok.encode_ordinary(data)) == want, data


@pytest.mark.parametrize("name", ENCODINGS)
def test_token_concatenations_match_reference(name, data_dir):
    """Texts made of whole tokens, half of them from the top ranks, where
    vocabularies extended after training keep their unusual tokens."""
    tok = _tokenizer(name, data_dir)
    ref = _reference(name, data_dir)
    values = tok.token_byte_values()  # sorted bytes; rank order is not needed here
    by_rank = [tok.decode_single_token_bytes(i + (1000 if name == "tekken_nemo" else 0))
               for i in range(len(values))]
    top = by_rank[int(len(by_rank) * 0.75):]
    rng = random.Random(zlib.crc32(name.encode()) + 1)
    checked = 0
    while checked < 4000:
        parts = [rng.choice(top if rng.random() < 0.5 else by_rank) for _ in range(rng.randint(2, 8))]
        try:
            text = b"".join(parts).decode("utf-8")
        except UnicodeDecodeError:
            continue
        checked += 1
        assert tok.encode_ordinary(text) == ref.encode_ordinary(text), repr(text)


def test_gpt2_long_str_read_in_parts_gives_the_ids_of_the_whole(data_dir):
    # A long str that is not ASCII is encoded a part at a time, each part
    # ending after a line feed. The GPT-2 rule keeps a run of line feeds at
    # the end of a part whole ("\n\n") but gives the last one back before a
    # character ("\n" "\n"), so only a line feed after a non-space may end one.
    tok = _tokenizer("r50k_base", data_dir)
    text = "中文 é\n\u3000\n中 \n中。\n\n中" * 30_000  # "\n\n" is one token, "\u3000\n" and " \n" are not
    ids = tok.encode_ordinary(text.encode())
    assert tok.encode_ordinary(text) == ids
    assert tok.count(text) == len(ids)
