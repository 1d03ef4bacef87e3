"""fennimar.compat.tiktoken exercised name by name as tiktoken documents its API.

An encoding built in memory from a small vocabulary is checked against the
plain merge-loop BPE running the `regex` module's split of the same pattern;
the built-ins against ids that tiktoken's own examples and the GPT-2 and
cl100k vocabularies fix.
"""

from __future__ import annotations

import pickle

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from reference import ReferenceTokenizer

import fennimar.compat.tiktoken as tiktoken
from fennimar.sources.patterns import KNOWN_PATTERNS

GPT2_PATTERN = KNOWN_PATTERNS["gpt2"][0]

# A byte-level vocabulary: the 256 bytes in byte order, then merges, each
# made of two tokens ranked before it.
MERGES = [
    b"he",  # 256
    b"ll",  # 257
    b"hell",  # 258
    b"hello",  # 259
    b" w",  # 260
    b"or",  # 261
    b" wor",  # 262
    b"ld",  # 263
    b" world",  # 264
    b"'s",  # 265
]
RANKS = {bytes([b]): b for b in range(256)} | {m: 256 + i for i, m in enumerate(MERGES)}
SPECIALS = {"<|endoftext|>": 266, "<|fim|>": 267}


@pytest.fixture(scope="module")
def tiny():
    return tiktoken.Encoding("tiny", pat_str=GPT2_PATTERN, mergeable_ranks=RANKS, special_tokens=SPECIALS)


@pytest.fixture(scope="module")
def oracle():
    return ReferenceTokenizer(RANKS, "gpt2")


def builtin(name: str) -> tiktoken.Encoding:
    try:
        return tiktoken.get_encoding(name)
    except Exception as exc:  # noqa: BLE001
        pytest.skip(f"{name} data not available: {exc}")


# ---------------------------------------------------------------- an encoding built in memory


def test_in_memory_encoding_has_the_given_tables(tiny):
    assert tiny.name == "tiny" and repr(tiny) == "<Encoding 'tiny'>"
    assert tiny._pat_str == GPT2_PATTERN
    assert tiny._mergeable_ranks == RANKS and tiny._special_tokens == SPECIALS
    assert (tiny.n_vocab, tiny.max_token_value, tiny.eot_token) == (268, 267, 266)
    assert tiny.special_tokens_set == {"<|endoftext|>", "<|fim|>"}
    assert sorted(tiny.token_byte_values()) == sorted(RANKS)
    assert tiny.is_special_token(267) and not tiny.is_special_token(259)


@settings(max_examples=300, deadline=None, derandomize=True, database=None)
@given(text=st.text(alphabet=st.sampled_from(list("helo wrd'sS1\n\t") + ["é", "中", "\u00a0"]), max_size=40))
def test_in_memory_encoding_matches_the_merge_loop(tiny, oracle, text):
    ids = tiny.encode_ordinary(text)
    assert ids == oracle.encode_ordinary(text)
    assert tiny.encode(text) == ids
    assert tiny.decode(ids) == text and tiny.decode_bytes(ids) == text.encode()


def test_pieces_and_merges_of_a_known_text(tiny):
    assert tiny.encode("hello world's") == [259, 264, 265]
    assert tiny.decode_tokens_bytes([259, 264, 265]) == [b"hello", b" world", b"'s"]
    assert tiny.decode_with_offsets([259, 264, 265]) == ("hello world's", [0, 5, 11])
    assert tiny.decode_single_token_bytes(264) == b" world"


def test_encode_single_token(tiny):
    assert tiny.encode_single_token("hello") == 259
    assert tiny.encode_single_token(b"hello") == 259
    assert tiny.encode_single_token("<|fim|>") == 267
    with pytest.raises(KeyError):
        tiny.encode_single_token("hello world")


@pytest.mark.parametrize(
    "kwargs, want",
    [
        ({"allowed_special": "all"}, [259, 266, 262]),
        ({"allowed_special": {"<|endoftext|>"}}, [259, 266, 262]),
        ({"disallowed_special": ()}, None),  # the special token's text as ordinary text
        ({"allowed_special": {"<|fim|>"}, "disallowed_special": ()}, None),
    ],
)
def test_allowed_and_disallowed_special(tiny, kwargs, want):
    text = "hello<|endoftext|> wor"
    got = tiny.encode(text, **kwargs)
    assert got == (want if want is not None else tiny.encode_ordinary(text))


@pytest.mark.parametrize(
    "kwargs, token",
    [
        ({}, "<|endoftext|>"),  # every special token is disallowed by default
        ({"allowed_special": {"<|endoftext|>"}}, "<|fim|>"),
        ({"disallowed_special": {"<|fim|>"}}, "<|fim|>"),
    ],
)
def test_disallowed_special_raises_tiktokens_value_error(tiny, kwargs, token):
    with pytest.raises(ValueError, match=r"Encountered text corresponding to disallowed special token") as info:
        tiny.encode("a <|fim|> b <|endoftext|>" if token == "<|fim|>" else "a <|endoftext|> b <|fim|>", **kwargs)
    assert repr(token) in str(info.value).splitlines()[0]
    with pytest.raises(ValueError, match="disallowed special token"):
        tiny.encode_batch(["fine", "x <|fim|>"], disallowed_special={"<|fim|>"})


def test_encode_to_numpy(tiny):
    import numpy as np

    got = tiny.encode_to_numpy("hello<|fim|>", allowed_special="all")
    assert got.dtype == np.uint32 and got.tolist() == [259, 267]


@pytest.mark.parametrize("num_threads", [1, 4])
def test_batches_are_lists_in_order(tiny, num_threads):
    texts = ["hello world", "", "he's", "中文 hello", "<|endoftext|>x"] * 7
    enc = tiny.encode_batch(texts, num_threads=num_threads, allowed_special="all")
    assert isinstance(enc, list) and all(isinstance(ids, list) for ids in enc)
    assert enc == [tiny.encode(t, allowed_special="all") for t in texts]
    ordinary = tiny.encode_ordinary_batch(texts, num_threads=num_threads)
    assert ordinary == [tiny.encode_ordinary(t) for t in texts]
    assert tiny.decode_batch(ordinary, num_threads=num_threads) == texts
    assert tiny.decode_bytes_batch(enc, num_threads=num_threads) == [t.encode() for t in texts]


def test_decode_errors_argument(tiny):
    ids = [0xE4, 0xB8]  # the first two bytes of a three-byte character
    assert tiny.decode(ids) == "\ufffd"
    assert tiny.decode(ids, errors="ignore") == ""
    with pytest.raises(UnicodeDecodeError):
        tiny.decode(ids, errors="strict")


@pytest.mark.parametrize(
    "text, same_as",
    [
        ("a\ud83d\ude00b", "a\U0001f600b"),  # a pair written as two code points is one character
        ("a\ud800b", "a\ufffdb"),  # a lone surrogate is U+FFFD
        ("\udfff", "\ufffd"),
        ("x\ude00\ud83d", "x\ufffd\ufffd"),  # a pair in the wrong order is two lone ones
    ],
)
def test_surrogates_as_tiktoken_handles_them(tiny, text, same_as):
    want = tiny.encode_ordinary(same_as)
    assert tiny.encode_ordinary(text) == want
    assert tiny.encode(text) == want
    assert tiny.encode_batch([text, "ok"]) == [want, tiny.encode("ok")]
    assert tiny.encode_ordinary_batch([text]) == [want]


def test_encode_with_unstable(tiny):
    stable, completions = tiny.encode_with_unstable("hello wor")
    assert stable == [259]  # "hello": no more text can change it
    assert (262,) in completions and (264,) in completions  # " wor" and " world"
    for seq in completions:
        assert tiny.decode_bytes(list(seq)).startswith(b" wor")
    # Whatever follows, the whole text's ids are the stable ones and a completion's start.
    for more in ("", "ld", "ldly", "k"):
        ids = tiny.encode("hello wor" + more)
        assert ids[:1] == stable
        assert any(tuple(ids[1 : 1 + len(seq)]) == seq for seq in completions), more
    with pytest.raises(ValueError, match="disallowed special token"):
        tiny.encode_with_unstable("x<|fim|>")


def test_pickling_an_in_memory_encoding(tiny):
    again = pickle.loads(pickle.dumps(tiny))
    assert again.name == "tiny" and again._mergeable_ranks == RANKS and again._special_tokens == SPECIALS
    assert again.encode("hello<|fim|> world", allowed_special="all") == [259, 267, 264]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"pat_str": r"\w+|\s+"}, ValueError, "not one of the fast scanners' patterns"),
        ({"explicit_n_vocab": 300}, AssertionError, "explicit_n_vocab"),
        ({"mergeable_ranks": {b"a": 0}}, ValueError, "not a byte-level vocabulary"),
        ({"mergeable_ranks": RANKS | {b"xyz": 300}}, ValueError, "not contiguous"),
        ({"special_tokens": {"<|x|>": 5}}, ValueError, "5"),  # a special on a base id
    ],
)
def test_refused_encodings(kwargs, error, message):
    args = {"pat_str": GPT2_PATTERN, "mergeable_ranks": RANKS, "special_tokens": SPECIALS} | kwargs
    with pytest.raises(error, match=message) as info:
        tiktoken.Encoding("bad", **args)
    assert "\n" not in str(info.value)


def test_explicit_n_vocab_that_fits():
    enc = tiktoken.Encoding(
        "fits", pat_str=GPT2_PATTERN, mergeable_ranks=RANKS, special_tokens=SPECIALS, explicit_n_vocab=268
    )
    assert enc.n_vocab == 268


# ---------------------------------------------------------------- the registry and the built-ins


def test_list_encoding_names_and_unknown_names():
    names = tiktoken.list_encoding_names()
    assert {"gpt2", "r50k_base", "cl100k_base", "o200k_base"} <= set(names)
    with pytest.raises(ValueError, match="Unknown encoding nope"):
        tiktoken.get_encoding("nope")
    with pytest.raises(KeyError, match="Could not automatically map"):
        tiktoken.encoding_for_model("no-such-model")
    with pytest.raises(KeyError, match="Could not automatically map"):
        tiktoken.encoding_name_for_model("no-such-model")


@pytest.mark.parametrize(
    "model, name",
    [
        ("gpt-4o", "o200k_base"),
        ("gpt-4", "cl100k_base"),
        ("text-embedding-ada-002", "cl100k_base"),
        ("gpt2", "r50k_base"),
        ("davinci", "r50k_base"),
        ("text-davinci-001", "r50k_base"),
        ("text-similarity-curie-001", "r50k_base"),
    ],
)
def test_encoding_name_for_model(model, name):
    assert tiktoken.encoding_name_for_model(model) == name


@pytest.mark.parametrize(
    "name, text, ids",
    [
        ("cl100k_base", "hello world", [15339, 1917]),
        ("o200k_base", "hello world", [24912, 2375]),
        ("r50k_base", "hello world", [31373, 995]),
        ("gpt2", "hello world", [31373, 995]),
    ],
)
def test_builtin_encodings(name, text, ids):
    enc = builtin(name)
    assert enc is tiktoken.get_encoding(name)  # one object per name
    assert enc.name == name
    assert enc.encode(text) == ids and enc.decode(ids) == text
    assert enc._mergeable_ranks[enc.decode_single_token_bytes(ids[0])] == ids[0]
    assert enc._special_tokens["<|endoftext|>"] == enc.eot_token
    assert enc.n_vocab == enc.max_token_value + 1
    assert pickle.loads(pickle.dumps(enc)).encode(text) == ids


def test_encoding_for_model_gives_an_encoding():
    builtin("o200k_base")
    enc = tiktoken.encoding_for_model("gpt-4o-mini")
    assert isinstance(enc, tiktoken.Encoding) and enc.name == "o200k_base"


def test_builtin_pattern_splits_like_the_scanner():
    regex = pytest.importorskip("regex")
    enc = builtin("r50k_base")
    text = "Hello world's 12345!!\n\n  x"
    pieces = regex.findall(enc._pat_str, text)
    assert [i for p in pieces for i in enc.encode_ordinary(p)] == enc.encode_ordinary(text)


def test_an_in_memory_copy_of_a_builtin_encodes_alike():
    enc = builtin("r50k_base")
    copy = tiktoken.Encoding(
        "r50k_copy", pat_str=enc._pat_str, mergeable_ranks=enc._mergeable_ranks, special_tokens=enc._special_tokens
    )
    text = "The GPT-2 vocabulary, built again from its own tables: ünïcödé 中文 1234567 <|endoftext|>"
    assert copy.encode(text, allowed_special="all") == enc.encode(text, allowed_special="all")
    assert copy.n_vocab == enc.n_vocab == 50257
