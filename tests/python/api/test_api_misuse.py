"""Careless or hostile use of the Tokenizer class: clear errors, never a crash or a wrong answer."""

from __future__ import annotations

import numpy as np
import pyarrow as pa
import pytest

from _fennimar import Tokenizer
from tiny_encoding import make_encoding, write_special, write_vocab

SPECIALS = [(b"<|endoftext|>", 5000), (b"<|fim|>", 5001)]


@pytest.fixture(scope="module")
def tok(tmp_path_factory):
    d = tmp_path_factory.mktemp("enc")
    make_encoding(d, "tiny", specials=SPECIALS)
    return Tokenizer("tiny", str(d))


# Arguments that each member accepts on a working tokenizer. A member added to
# the class must be added here, so the checks below cover it.
MEMBER_ARGUMENTS = {
    "encode": ("x",),
    "encode_ordinary": ("x",),
    "encode_with_special": ("x",),
    "encode_with_special_tokens": ("x",),
    "encode_single_token": ("x",),
    "encode_batch": (["x"],),
    "count": ("x",),
    "is_special_token": (1,),
    "decode": ([1],),
    "decode_bytes": ([1],),
    "decode_batch": ([[1]],),
    "decode_single_token_bytes": (1,),
    "token_byte_values": (),
    "__repr__": (),
    "__getstate__": (),
    "encode_with_offsets": ("x",),
    "chunk": ("x", 4),
    "chunk_batch": (["x"], 4),
    "truncate": ("x", 4),
    "stream_decoder": (),
    # The tiny encoding has no chat format: on it these raise ValueError saying so.
    "encode_chat": ([],),
    "count_chat": ([],),
    "render_chat": ([],),
    "encode_chat_batch": ([[]],),
    "encode_arrow": (pa.array(["x"]),),
    "count_arrow": (pa.array(["x"]),),
    "count_batch": (["x"],),
    "encode_to_numpy": ("x",),
    "encode_ordinary_batch": (["x"],),
    "decode_tokens_bytes": ([1],),
    "decode_with_offsets": ([1],),
    "decode_bytes_batch": ([[1]],),
    "get_vocab": (),
    # properties
    "eot_token": None,
    "special_tokens_set": None,
    "name": None,
    "n_vocab": None,
    "_tables_origin": None,
    "max_token_value": None,
}

# Class attributes that are not members working on a built tokenizer.
# __setstate__ builds an instance, as __init__ does.
NOT_MEMBERS = {"__doc__", "__module__", "__init__", "__setstate__", "__dict__", "__weakref__", "_pybind11_conduit_v1_"}


def own_members():
    return sorted(name for name in vars(Tokenizer) if name not in NOT_MEMBERS)


def test_every_member_has_sample_arguments():
    assert set(own_members()) == set(MEMBER_ARGUMENTS), "update MEMBER_ARGUMENTS for the class's members"


@pytest.mark.parametrize("name", sorted(MEMBER_ARGUMENTS))
def test_members_of_an_instance_whose_init_never_ran(tok, name):
    # The same call works on a built tokenizer ...
    args = MEMBER_ARGUMENTS[name]
    if args is None:
        getattr(tok, name)
    elif name.endswith(("_chat", "_chat_batch")):
        with pytest.raises(ValueError, match="has no chat format of its own"):
            getattr(tok, name)(*args)
    else:
        getattr(tok, name)(*args)
    # ... and is a TypeError, not a crash, on Tokenizer.__new__(Tokenizer).
    blank = Tokenizer.__new__(Tokenizer)
    with pytest.raises(TypeError, match="not initialized"):
        value = getattr(blank, name)
        if args is not None:
            value(*args)
    if name == "__repr__":
        with pytest.raises(TypeError, match="not initialized"):
            repr(blank)


def test_members_called_on_another_object():
    with pytest.raises(TypeError, match="expected a fennimar.Tokenizer, not int"):
        Tokenizer.encode(5, "x")


# Damaged or contradictory data files: each is refused at load with a
# "fennimar: ..." RuntimeError naming the file, instead of encoding wrongly.
def _drop_tilde(d, tokens):
    write_vocab(d / "t.vocab", [t for t in tokens if t != b"~"])
    return "t.vocab"


def _enc_line(line, named="t.enc"):
    def damage(d, tokens):
        (d / "t.enc").write_text(line)
        return named

    return damage


def _specials(specials):
    def damage(d, tokens):
        write_special(d / "t.special", specials)
        return "t.special"

    return damage


DAMAGED = {
    "a byte without a token": (_drop_tilde, "no token for the byte 0x7e"),
    "id_offset=-1": (_enc_line("scanner=tekken\nid_offset=-1\n"), "bad id_offset"),
    "id_offset=12abc": (_enc_line("scanner=tekken\nid_offset=12abc\n"), "bad id_offset"),
    "id_offset empty": (_enc_line("scanner=tekken\nid_offset=\n"), "bad id_offset"),
    "id_offset past 32 bits": (_enc_line("scanner=tekken\nid_offset=4294967296\n"), "bad id_offset"),
    # The message names the specials file and points at the id_offset.
    "missing id_offset line": (_enc_line("scanner=tekken\n", named="t.special"), "id 1 is a base id"),
    "special id repeated": (_specials([(b"<s>", 1), (b"</s>", 1)]), "id 1 given twice"),
    "special text repeated": (_specials([(b"<s>", 1), (b"<s>", 2)]), "a text given twice"),
}


@pytest.mark.parametrize("case", sorted(DAMAGED))
def test_damaged_data_files_are_refused(tmp_path, case):
    # Laid out like tekken: specials at ids 1 and 2, base ids from 1000.
    tokens = make_encoding(tmp_path, "t", scanner="tekken", id_offset=1000, specials=[(b"<s>", 1), (b"</s>", 2)])
    assert Tokenizer("t", str(tmp_path)).encode_ordinary("~~") != []
    damage, reason = DAMAGED[case]
    file_name = damage(tmp_path, tokens)
    with pytest.raises(RuntimeError) as exc:
        Tokenizer("t", str(tmp_path))
    message = str(exc.value)
    assert message.startswith("fennimar: ") and reason in message and str(tmp_path / file_name) in message


# Every method that takes text, called with a text holding an unpaired surrogate.
TEXT_METHODS = {
    "encode": lambda t, s: t.encode(s),
    "encode (allowed_special)": lambda t, s: t.encode("x", allowed_special={s}),
    "encode (disallowed_special)": lambda t, s: t.encode("x", disallowed_special={s}),
    "encode_ordinary": lambda t, s: t.encode_ordinary(s),
    "encode_with_special": lambda t, s: t.encode_with_special(s),
    "encode_with_special_tokens": lambda t, s: t.encode_with_special_tokens(s),
    "count": lambda t, s: t.count(s),
    "encode_single_token": lambda t, s: t.encode_single_token(s),
    "encode_batch": lambda t, s: t.encode_batch(["ok", s]),
}


@pytest.mark.parametrize("method", sorted(TEXT_METHODS))
def test_unpaired_surrogate_message_names_problem_and_remedy(tok, method):
    call = TEXT_METHODS[method]
    with pytest.raises(TypeError) as exc:
        call(tok, "ab\ud83dc")
    message = str(exc.value)
    assert "unpaired surrogate at index 2 (U+D83D)" in message, message
    assert '.encode("utf-8", "replace")' in message
    # The remedy it names works.
    if method not in ("encode_single_token", "encode (allowed_special)", "encode (disallowed_special)"):
        call(tok, "ab\ud83dc".encode("utf-8", "replace"))


@pytest.mark.parametrize(
    "kwargs,argument",
    [
        ({"allowed_special": {5}}, "allowed_special"),
        ({"allowed_special": [b"<|fim|>", None]}, "allowed_special"),
        ({"allowed_special": "<|fim|>"}, "allowed_special"),
        ({"allowed_special": 3}, "allowed_special"),
        ({"disallowed_special": {5}}, "disallowed_special"),
        ({"disallowed_special": 3.5}, "disallowed_special"),
    ],
)
def test_special_arguments_of_the_wrong_type_name_the_argument(tok, kwargs, argument):
    with pytest.raises(TypeError, match=f'^{argument} must be "all" or a collection of str'):
        tok.encode("x", **kwargs)


@pytest.mark.parametrize("texts,message", [([1], r"texts\[0\] must be str or bytes, not int"),
                                           ("abc", "texts must be a sequence of str, not str"),
                                           (5, "texts must be a sequence of str, not int")])
def test_encode_batch_argument_errors(tok, texts, message):
    with pytest.raises(TypeError, match=message):
        tok.encode_batch(texts)


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda t: t.count("a b", limit=-1), ValueError, r"^limit must be >= 0, got -1$"),
        (lambda t: t.count("a b", limit=-(2**70)), ValueError, r"^limit must be >= 0, got -1180591620717411303424$"),
        (lambda t: t.count("a b", limit=2.0), TypeError, r"^limit must be an int, not float$"),
        (lambda t: t.count("a b", limit=True), TypeError, r"^limit must be an int, not bool$"),
        (lambda t: t.encode_batch(["a"], threads=-1), ValueError, r"^threads must be >= 0, got -1$"),
        (lambda t: t.encode_batch(["a"], threads="2"), TypeError, r"^threads must be an int, not str$"),
        (lambda t: t.chunk_batch(["a"], 4, threads=-1), ValueError, r"^threads must be >= 0, got -1$"),
        (lambda t: t.chunk_batch(["a"], 4, threads=None), TypeError, r"^threads must be an int, not NoneType$"),
    ],
    ids=["negative limit", "huge negative limit", "float limit", "bool limit", "negative threads",
         "str threads", "negative chunk threads", "None chunk threads"],
)
def test_integer_arguments_say_what_is_wrong(tok, call, error, message):
    with pytest.raises(error, match=message):
        call(tok)


def test_integer_arguments_beyond_any_need_are_capped(tok):
    text = "some words to count"
    assert tok.count(text, limit=2**64) == tok.count(text, limit=2**200) == tok.count(text)
    assert tok.count(text, limit=0) > 0
    assert tok.chunk_batch([text], 4, threads=2**64) == [tok.chunk(text, 4)]
    tokens, offsets = tok.encode_batch([text], threads=2**64)
    assert list(tokens) == tok.encode_ordinary(text)


def test_encode_batch_caps_its_workers(tok):
    texts = [f"text {i}" for i in range(20000)]
    tokens, offsets = tok.encode_batch(texts, threads=10**6)
    assert offsets[-1] == len(tokens)
    for i in (0, 1234, 19999):
        assert list(tokens[offsets[i] : offsets[i + 1]]) == tok.encode_ordinary(texts[i])


@pytest.mark.parametrize("dtype", [">u2", "<u2", ">u4", ">i4", ">i8", ">u8", "<i8", "=u4", "u1"])
@pytest.mark.parametrize("layout", ["contiguous", "every other", "reversed"])
def test_id_arrays_of_any_byte_order_and_layout(tok, dtype, layout):
    ids = tok.encode_ordinary("hello world, the quick brown fox")
    if dtype == "u1":
        ids = [i for i in ids if i < 256]
    arr = np.array(ids, dtype=dtype)
    if layout == "every other":
        arr = np.repeat(arr, 2)[::2]
    elif layout == "reversed":
        arr = np.array(ids[::-1], dtype=dtype)[::-1]
    assert tok.decode(arr) == tok.decode(ids)
    assert tok.decode_bytes(arr) == tok.decode_bytes(ids)
    assert tok.decode_batch([arr, arr]) == [tok.decode(ids)] * 2
    assert tok.decode_single_token_bytes(arr[0]) == tok.decode_bytes(ids[:1])
    assert tok.is_special_token(arr[0]) is False


def test_big_endian_special_and_negative_ids(tok):
    assert tok.decode(np.array([5000], dtype=">u2")) == "<|endoftext|>"
    with pytest.raises(TypeError):
        tok.decode(np.array([-1], dtype=">i4"))
