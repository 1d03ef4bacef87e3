"""Careless or hostile use of the Tokenizer class: clear errors, never a crash or a wrong answer."""

from __future__ import annotations

import numpy as np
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
    # properties
    "eot_token": None,
    "special_tokens_set": None,
    "name": None,
    "n_vocab": None,
    "max_token_value": None,
}

# Class attributes that are not members working on a built tokenizer.
NOT_MEMBERS = {"__doc__", "__module__", "__init__", "__dict__", "__weakref__", "_pybind11_conduit_v1_"}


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
