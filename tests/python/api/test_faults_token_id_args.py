"""Methods that take one token id refuse a value that is not one with a
one-line TypeError naming it, not the binding layer's multi-line list of
accepted signatures."""

from __future__ import annotations

import numpy as np
import pytest

from tiny_encoding import make_encoding


@pytest.fixture(scope="module")
def tok(tmp_path_factory):
    from _fennimar import Tokenizer

    folder = tmp_path_factory.mktemp("tiny")
    make_encoding(folder, "tiny")
    return Tokenizer("tiny", str(folder))


@pytest.mark.parametrize("method", ["decode_single_token_bytes", "is_special_token"])
@pytest.mark.parametrize(
    "value, words",
    [
        (-1, "id must be an int from 0 to 4294967295, got -1"),
        (2**32, "id must be an int from 0 to 4294967295, got 4294967296"),
        (2**70, "id must be an int from 0 to 4294967295, got 1180591620717411303424"),
        ("5", "id must be an int, not str"),
        (1.0, "id must be an int, not float"),
        (True, "id must be an int, not bool"),
    ],
)
def test_a_value_that_is_no_token_id_gets_one_line(tok, method, value, words):
    with pytest.raises(TypeError) as info:
        getattr(tok, method)(value)
    assert str(info.value) == words


def test_ints_of_other_types_still_work(tok):
    first = tok.decode_single_token_bytes(0)
    assert tok.decode_single_token_bytes(np.uint32(0)) == first
    assert tok.decode_single_token_bytes(np.int64(0)) == first
    assert tok.is_special_token(np.uint16(0)) is tok.is_special_token(0)
    with pytest.raises(KeyError, match="token id 4294967295 is not in the vocabulary"):
        tok.decode_single_token_bytes(2**32 - 1)
