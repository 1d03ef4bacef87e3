"""The members named after tiktoken's: the same answers as the members they stand beside."""

from __future__ import annotations

import numpy as np
import pytest

TEXTS = ["hello world", "", "我非常渴望 🙂 naïve", "<|endoftext|> as text", "  spaces\n\nand tabs\t", "x" * 500]


def _first_character_of_each_token(tok, ids) -> list[int]:
    # Oracle: the index of the character holding a token's first byte is the
    # number of whole characters in the bytes before it (a character cut off
    # at their end is the token's own).
    offsets, at = [], b""
    for part in (tok.decode_single_token_bytes(i) for i in ids):
        offsets.append(len(at.decode("utf-8", errors="ignore")))
        at += part
    return offsets


@pytest.mark.parametrize("text", TEXTS)
def test_each_member_agrees_with_its_plain_twin(cl100k, text):
    ids = cl100k.encode(text, disallowed_special=())
    array = cl100k.encode_to_numpy(text, disallowed_special=())
    assert array.dtype == np.uint32 and array.tolist() == ids
    assert cl100k.decode_tokens_bytes(ids) == [cl100k.decode_single_token_bytes(i) for i in ids]
    decoded, offsets = cl100k.decode_with_offsets(ids)
    assert decoded == text
    assert offsets == _first_character_of_each_token(cl100k, ids)


def test_offsets_of_a_character_split_between_tokens_point_at_the_character(cl100k):
    ids = cl100k.encode("我非常渴望")
    assert len(ids) > 5  # some characters take two tokens
    assert cl100k.decode_with_offsets(ids) == ("我非常渴望", [0, 1, 2, 3, 3, 4, 4])
    assert cl100k.decode_with_offsets([15339, 1917]) == ("hello world", [0, 5])


def test_batches_and_vocab(cl100k):
    assert cl100k.encode_ordinary_batch(TEXTS, num_threads=2) == [cl100k.encode_ordinary(t) for t in TEXTS]
    batch = [cl100k.encode_ordinary(t) for t in TEXTS]
    assert cl100k.decode_bytes_batch(batch) == [cl100k.decode_bytes(ids) for ids in batch]
    assert cl100k.decode_batch(batch) == TEXTS
    vocab = cl100k.get_vocab()
    assert len(vocab) == len(cl100k.token_byte_values()) + len(cl100k.special_tokens_set)
    assert vocab[b" world"] == 1917 and vocab[b"<|endoftext|>"] == cl100k.eot_token
    assert all(cl100k.decode_single_token_bytes(i) == b for b, i in list(vocab.items())[::997])


def test_encode_to_numpy_keeps_the_special_token_rules(cl100k):
    with pytest.raises(ValueError, match="disallowed special token"):
        cl100k.encode_to_numpy("<|endoftext|>")
    assert cl100k.encode_to_numpy("<|endoftext|>", allowed_special="all").tolist() == [cl100k.eot_token]


MISUSE = [
    ("unknown id", lambda tok: tok.decode_tokens_bytes([10**9 % 2**32]), KeyError, "not in the vocabulary"),
    ("unknown id in a batch", lambda tok: tok.decode_bytes_batch([[1], [4294967295]]), KeyError,
     "not in the vocabulary"),
    ("half a character", lambda tok: tok.decode_with_offsets(tok.encode("我非常渴望")[:4]), UnicodeDecodeError, "utf-8"),
    ("one str for a batch", lambda tok: tok.encode_ordinary_batch("abc"), TypeError, "list of str"),
    ("an int in a batch", lambda tok: tok.encode_ordinary_batch(["a", 1]), TypeError, r"text\[1\] must be str"),
    ("num_threads", lambda tok: tok.encode_ordinary_batch(["a"], num_threads=-1), ValueError,
     "num_threads must be >= 0"),
]


@pytest.mark.parametrize("what,call,error,words", MISUSE, ids=[m[0] for m in MISUSE])
def test_misuse_gives_a_clear_error(cl100k, what, call, error, words):
    with pytest.raises(error, match=words):
        call(cl100k)
