"""A long str is encoded from its UTF-8 form read in parts: the ids are those of its bytes whatever
its length, also where the last stretch of two-byte characters ends on a whole block of eight."""

from __future__ import annotations

import pytest

from _fennimar import Tokenizer
from tiny_encoding import make_encoding

# Strs from this many characters on are read in parts.
PARTS_FROM_CHARS = 64 * 1024


@pytest.fixture(scope="module")
def tok(tmp_path_factory):
    d = tmp_path_factory.mktemp("parts")
    make_encoding(d, "tiny")
    return Tokenizer("tiny", str(d))


@pytest.mark.parametrize("tail", range(16))
@pytest.mark.parametrize(
    "unit",
    [
        "caf\u00e9 au lait, ",  # one byte per character in the str
        "it\u2019s the cat\u2019s ",  # two
        "a smile \U0001f600 ",  # four
    ],
)
def test_ids_are_those_of_the_utf8_bytes(tok, unit, tail):
    # The text ends in ASCII that the two-byte reader copies eight characters at a time.
    text = (unit * (PARTS_FROM_CHARS // len(unit) + 1))[:PARTS_FROM_CHARS] + "x" * (64 + tail)
    want = tok.encode_ordinary(text.encode("utf-8"))
    assert tok.encode_ordinary(text) == want
    assert tok.count(text) == len(want)
    assert tok.decode_bytes(want) == text.encode("utf-8")
