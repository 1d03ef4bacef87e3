"""fennimar.hf.from_pretrained gives what transformers' own fast tokenizer gives
on the same files, call by call: the real tokenizer directories of the npm data
packages and a small one made in conftest.py."""

from __future__ import annotations

import numpy as np
import pytest

import fennimar.hf

TEXTS = [
    "Hello world, grüße aus Köln!",
    "",
    "def f(x):\n    return x ** 2  # square\n\n\n",
    "中文也可以。日本語のテキスト。Русский текст.",
    "🦙 llamas and emoji 👩‍👩‍👧, numbers 1234567 and 3.14159",
    "  leading spaces and trailing   ",
    "special text <|im_end|> <|begin_of_text|></s><s> <think>inside</think>",
    "a . b , c ! d ? e n't f 's g 're h 've i 'm",
    "aü Ġxb<sp ü>",
]
PAIRS = ["the second text", "", "x " * 40, "short"]

# (call keywords, whether it needs a padding token) — one row per behaviour.
CALLS = [
    dict(),
    dict(add_special_tokens=False),
    dict(padding=True),
    dict(padding="longest", padding_side="left"),
    dict(padding="max_length", max_length=24, truncation=True),
    dict(padding=True, truncation=True, max_length=5, return_tensors="np"),
    dict(truncation=True, max_length=1),
    dict(truncation="only_first", max_length=30),
    dict(padding=True, pad_to_multiple_of=8, return_attention_mask=False),
    dict(padding=True, return_token_type_ids=True, return_tensors="np"),
]


def same(ours, ref, *args, **kwargs):
    """ours(*args, **kwargs) equals ref's result, or raises ValueError with ref's message when ref raises."""
    try:
        expected = plain(ref(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 (the fast tokenizer raises a bare Exception)
        with pytest.raises(ValueError) as raised:
            ours(*args, **kwargs)
        assert str(raised.value) == str(exc)
        return
    assert plain(ours(*args, **kwargs)) == expected


def plain(out) -> dict:
    """A BatchEncoding as lists, with each array's dtype and shape checked on the side."""
    result = {}
    for key, value in dict(out).items():
        if isinstance(value, np.ndarray):
            result[key] = (value.dtype.name, value.shape, value.tolist())
        else:
            result[key] = value
    return result


@pytest.fixture(scope="module", params=["qwen3", "llama3", "mistral_nemo", "small"])
def pair(request, transformers, real_dirs, small_dir, small_data_dir):
    """(fennimar's tokenizer, transformers' tokenizer) on one directory, both with a padding token."""
    if request.param == "small":
        directory, data_dir = small_dir, small_data_dir
    else:
        directory, data_dir = real_dirs[request.param], None
    ours = fennimar.hf.from_pretrained(directory, data_dir=data_dir)
    ref = transformers.AutoTokenizer.from_pretrained(str(directory))
    for tok in (ours, ref):
        if tok.pad_token is None:
            tok.pad_token = tok.eos_token
    return ours, ref


@pytest.mark.parametrize("kwargs", CALLS, ids=lambda k: ",".join(f"{a}={b}" for a, b in k.items()) or "default")
def test_call_matches(pair, kwargs):
    ours, ref = pair
    same(ours, ref, TEXTS, **kwargs)
    same(ours, ref, TEXTS[:4], PAIRS, **kwargs)
    same(ours, ref, TEXTS[0], **kwargs)


@pytest.mark.parametrize("side", ["left", "right"])
def test_truncation_and_padding_sides(pair, side):
    """The sides as tokenizer attributes (the call takes padding_side only, as transformers' does)."""
    ours, ref = pair
    kwargs = dict(padding=True, truncation=True, max_length=5, return_tensors="np")
    try:
        for tok in (ours, ref):
            tok.truncation_side = tok.padding_side = side
        assert plain(ours(TEXTS, **kwargs)) == plain(ref(TEXTS, **kwargs))
        assert plain(ours(TEXTS[:4], PAIRS, **kwargs)) == plain(ref(TEXTS[:4], PAIRS, **kwargs))
    finally:
        for tok in (ours, ref):
            tok.truncation_side, tok.padding_side = "right", ref.init_kwargs.get("padding_side", "right")


@pytest.mark.parametrize("max_length", [1, 3, 4, 5, 6, 7, 12])
@pytest.mark.parametrize("how", [True, "only_first", "only_second"])
def test_pair_truncation_at_the_limit(pair, max_length, how):
    """Pairs whose lengths straddle the limit, on each side of a tie."""
    ours, ref = pair
    firsts = ["a b c d e", "a b c d e f", "a b", "a b c d e f g h i"]
    seconds = ["v w x y z", "v w x", "v w x y z u t", "v w"]
    for a, b in zip(firsts, seconds):
        same(ours, ref, a, b, truncation=how, max_length=max_length)
    same(ours, ref, firsts[0], truncation=how, max_length=max_length)


def test_encode_tokenize_and_token_conversions(pair):
    ours, ref = pair
    for text in TEXTS:
        assert ours.encode(text) == ref.encode(text)
        assert ours.tokenize(text) == ref.tokenize(text)
        ids = ref.encode(text, add_special_tokens=False)
        tokens = ref.convert_ids_to_tokens(ids)
        assert ours.convert_ids_to_tokens(ids) == tokens
        assert ours.convert_tokens_to_ids(tokens) == ref.convert_tokens_to_ids(tokens)
        assert ours.convert_tokens_to_string(tokens) == ref.convert_tokens_to_string(tokens)
    specials = ref.all_special_ids + [ref.encode("x", add_special_tokens=False)[0]]
    assert ours.convert_ids_to_tokens(specials, skip_special_tokens=True) == ref.convert_ids_to_tokens(
        specials, skip_special_tokens=True)
    assert ours.convert_ids_to_tokens(specials[0]) == ref.convert_ids_to_tokens(specials[0])
    assert ours.convert_tokens_to_ids(["no such token ~~", "x"]) == ref.convert_tokens_to_ids(["no such token ~~", "x"])


def test_decode(pair):
    ours, ref = pair
    n = len(ref)
    added = list(ref.added_tokens_decoder)
    sequences = [ref.encode(t) for t in TEXTS] + [
        added[:5] + ref.encode("mixed", add_special_tokens=False) + added[-3:],
        [n, n + 5, 10**6] + ref.encode("unknown ids are left out", add_special_tokens=False),
        ref.encode("🦙é", add_special_tokens=False)[:-1],  # cut inside a character
        [],
    ]
    for ids in sequences:
        for skip in (False, True):
            assert ours.decode(ids, skip_special_tokens=skip) == ref.decode(ids, skip_special_tokens=skip), ids
            assert ours.decode(np.array(ids, dtype=np.int64), skip_special_tokens=skip) == ref.decode(
                ids, skip_special_tokens=skip)
        assert ours.decode(ids, clean_up_tokenization_spaces=True) == ref.decode(ids, clean_up_tokenization_spaces=True)
    assert ours.batch_decode(sequences, skip_special_tokens=True) == ref.batch_decode(sequences, skip_special_tokens=True)
    assert ours.decode(sequences[0][0]) == ref.decode(sequences[0][0])
    with pytest.raises(OverflowError):
        ref.decode([-1])
    with pytest.raises(OverflowError):
        ours.decode([-1])


def test_vocabulary_and_special_tokens(pair):
    ours, ref = pair
    assert ours.get_vocab() == ref.get_vocab()
    assert ours.get_added_vocab() == ref.get_added_vocab()
    assert {i: repr(t) for i, t in ours.added_tokens_decoder.items()} == {
        i: repr(t) for i, t in ref.added_tokens_decoder.items()}
    for attr in ("bos_token", "eos_token", "pad_token", "unk_token", "bos_token_id", "eos_token_id", "pad_token_id",
                 "unk_token_id", "all_special_ids", "all_special_tokens", "vocab_size", "model_max_length",
                 "padding_side", "truncation_side", "is_fast", "special_tokens_map", "model_input_names",
                 "name_or_path", "chat_template", "clean_up_tokenization_spaces"):
        assert getattr(ours, attr) == getattr(ref, attr), attr
    assert len(ours) == len(ref)
    assert ours.num_special_tokens_to_add() == ref.num_special_tokens_to_add()
    assert ours.num_special_tokens_to_add(pair=True) == ref.num_special_tokens_to_add(pair=True)


def test_is_a_transformers_tokenizer(pair, transformers):
    ours, _ = pair
    assert isinstance(ours, transformers.PreTrainedTokenizerBase)
    # transformers' own pad(), inherited, works on fennimar's attributes.
    padded = ours.pad({"input_ids": [[5, 6, 7], [8]]}, return_tensors="np")
    assert padded["attention_mask"].tolist() in ([[1, 1, 1], [1, 0, 0]], [[1, 1, 1], [0, 0, 1]])
