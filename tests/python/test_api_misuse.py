"""Careless or hostile use of the Tokenizer class: clear errors, never a crash or a wrong answer."""

from __future__ import annotations

import numpy as np
import pytest

from _fennimar import Tokenizer
from tiny_encoding import make_encoding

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
