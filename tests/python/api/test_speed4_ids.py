"""Result lists share one int object per id: the lists hold the ids the array path gives, and the
shared ints' reference counts stay right however many lists come and go."""

from __future__ import annotations

import gc
import sys
import sysconfig

import pytest

from _fennimar import Tokenizer
from tiny_encoding import make_encoding

# Ids from this one on are not shared: each list gets its own int objects.
FIRST_UNSHARED = 1 << 20
# Interpreters where the shared ints are immortal (reference counts untouched by lists).
IMMORTAL = sys.version_info[:2] in ((3, 12), (3, 13)) and not sysconfig.get_config_var("Py_GIL_DISABLED")

TEXTS = ["hello world, hello again", "the cat sat on the mat <|hi|>", "", "x" * 300, "naïve 🙂 tokens"]


@pytest.fixture(scope="module")
def ids_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("ids")
    # Ranks 0-375: with this offset the ids run across the end of the shared ints.
    make_encoding(d, "across", id_offset=FIRST_UNSHARED - 100, specials=[(b"<|hi|>", 0xFFFFFFFF)])
    make_encoding(d, "low", specials=[(b"<|hi|>", 1000)])
    return d


@pytest.fixture(scope="module")
def encodings(ids_dir):
    return {name: Tokenizer(name, str(ids_dir)) for name in ("across", "low")}


def expected_ids(tok: Tokenizer, text: str) -> list[int]:
    # Oracle: the batch path returns a numpy array and makes no int object per id.
    tokens, offsets = tok.encode_batch([text], threads=1, with_special=True)
    assert offsets.tolist() == [0, len(tokens)]
    return tokens.tolist()


@pytest.mark.parametrize("name", ["across", "low"])
def test_lists_hold_the_ids_after_earlier_lists_are_gone(encodings, name):
    tok = encodings[name]
    for text in TEXTS:
        want = expected_ids(tok, text)
        for _ in range(3):
            got = tok.encode_with_special(text)
            assert got == want and all(type(i) is int for i in got)
            # Where a shared int lost its last reference with the list, the next list would hold
            # freed memory, which these new ints are likely to reuse.
            del got
            gc.collect()
            filler = [int(str(FIRST_UNSHARED + k)) for k in range(2000)]
            del filler
    assert any(i >= FIRST_UNSHARED for i in expected_ids(encodings["across"], TEXTS[1]))


def test_equal_ids_share_one_object_below_the_limit_only(encodings, ids_dir):
    a = encodings["across"].encode_with_special(TEXTS[0])
    b = encodings["across"].encode_with_special(TEXTS[0])
    assert a == b and min(a) < FIRST_UNSHARED <= max(a)
    for x, y in zip(a, b):
        assert (x is y) == (x < FIRST_UNSHARED)
    # Shared by the lists of every tokenizer of the process, also one made later.
    later = Tokenizer("low", str(ids_dir)).encode_ordinary(TEXTS[0])
    first = encodings["low"].encode_ordinary(TEXTS[0])
    assert later == first and all(x is y for x, y in zip(later, first))
    # A long list (16k ids or more) may first make the table larger: the ints made before stay.
    long_text = " ".join(TEXTS) * 100
    long_list = encodings["low"].encode_with_special(long_text)
    assert len(long_list) >= 16 * 1024 and long_list == expected_ids(encodings["low"], long_text)
    after_long = encodings["low"].encode_ordinary(TEXTS[0])
    assert all(x is y for x, y in zip(after_long, first))


def test_reference_counts_follow_the_lists(encodings):
    tok = encodings["low"]
    text = "hello hello hello world"
    ids = tok.encode_ordinary(text)
    shared = next(i for i in ids if i > 256)  # above the interpreter's own small ints
    per_list = ids.count(shared)
    before = sys.getrefcount(shared)
    lists = [tok.encode_ordinary(text) for _ in range(50)]
    after = sys.getrefcount(shared)
    if IMMORTAL:
        assert after == before
    else:
        assert after == before + 50 * per_list
    del lists
    gc.collect()
    assert sys.getrefcount(shared) == before

    # An id past the shared ones is owned by its list alone, as a new int in a list is.
    unshared = encodings["across"].encode_with_special("<|hi|>")
    alone = [int("4294967295")]
    assert unshared == alone
    assert sys.getrefcount(unshared[0]) == sys.getrefcount(alone[0])
