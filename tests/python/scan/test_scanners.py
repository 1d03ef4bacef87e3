"""The six scanners against an independent oracle.

The oracle is the `regex` module running each scanner's reference pattern
(alternatives tried left to right, greedy quantifiers with backtracking). Two
spellings differ from the usual form of these patterns, on purpose:

* contraction letters are written as explicit ASCII classes ('[sS]' ...)
  because regex's case-insensitive matching also folds long s (U+017F) and
  the Kelvin sign (U+212A), which the scanners never treat as "s" or "k";
* the end anchor is `\\Z`, because `$` also matches before a final newline.

Texts that are not valid UTF-8 have no such oracle; there the scanners' fast
paths are compared with their general path, which decides every piece alone.
"""

from __future__ import annotations

import itertools
import json
import random
from pathlib import Path

import numpy as np
import pytest
import regex
from hypothesis import given, settings
from hypothesis import strategies as st
from repo_paths import REPO

T = pytest.importorskip(
    "_fennimar_testing", reason="test-only module not built (run `make test-cpp`, then `make test-python`)"
)

TABLES = REPO / "python" / "fennimar" / "tables"
UNICLASS = TABLES / "uniclass.bin"
UNICLASS_O200K = TABLES / "uniclass_o200k.bin"

SCANNERS = ["cl100k", "llama3", "qwen", "o200k", "tekken", "gpt2"]

_SUFFIX_AFTER_APOSTROPHE = r"(?:[sSdDmMtT]|[lL][lL]|[vV][eE]|[rR][eE])"
_SUFFIX = r"(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])"
_UPPER = r"[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]"
_LOWER = r"[\p{Ll}\p{Lm}\p{Lo}\p{M}]"
_LEAD = r"[^\r\n\p{L}\p{N}]"
_PUNCT = r" ?[^\s\p{L}\p{N}]+"

PATTERNS = {
    "cl100k": rf"'{_SUFFIX_AFTER_APOSTROPHE}|{_LEAD}?\p{{L}}+|\p{{N}}{{1,3}}|{_PUNCT}[\r\n]*"
    r"|\s+\Z|\s*[\r\n]|\s+(?!\S)|\s",
    "llama3": rf"'{_SUFFIX_AFTER_APOSTROPHE}|{_LEAD}?\p{{L}}+|\p{{N}}{{1,3}}|{_PUNCT}[\r\n]*"
    r"|\s*[\r\n]+|\s+(?!\S)|\s+",
    "qwen": rf"'{_SUFFIX_AFTER_APOSTROPHE}|{_LEAD}?\p{{L}}+|\p{{N}}|{_PUNCT}[\r\n]*" r"|\s*[\r\n]+|\s+(?!\S)|\s+",
    "o200k": rf"{_LEAD}?{_UPPER}*{_LOWER}+{_SUFFIX}?|{_LEAD}?{_UPPER}+{_LOWER}*{_SUFFIX}?|\p{{N}}{{1,3}}"
    rf"|{_PUNCT}[\r\n/]*" r"|\s*[\r\n]+|\s+(?!\S)|\s+",
    "tekken": rf"{_LEAD}?{_UPPER}*{_LOWER}+|{_LEAD}?{_UPPER}+{_LOWER}*|\p{{N}}"
    rf"|{_PUNCT}[\r\n/]*" r"|\s*[\r\n]+|\s+(?!\S)|\s+",
    # Verbatim: its contractions are case-sensitive and it has no end anchor.
    "gpt2": r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+",
}
COMPILED = {name: regex.compile(p) for name, p in PATTERNS.items()}


@pytest.fixture(scope="module", autouse=True)
def _tables():
    if not (UNICLASS.is_file() and UNICLASS_O200K.is_file()):
        pytest.skip(f"character class tables not found in {TABLES}")


def scan(name: str, data: bytes, general_only: bool = False) -> list[int]:
    return T.pieces(name, data, str(UNICLASS), str(UNICLASS_O200K), general_only)


def scan_many(name: str, texts: list[bytes], general_only: bool = False) -> list[list[int]]:
    return T.pieces_many(name, texts, str(UNICLASS), str(UNICLASS_O200K), general_only)


def oracle_char_ends(name: str, text: str) -> list[int]:
    """Piece ends in characters; the matches must tile the text."""
    ends = []
    for m in COMPILED[name].finditer(text):
        assert m.start() == (ends[-1] if ends else 0), f"oracle left a gap in {text!r}"
        ends.append(m.end())
    assert (ends[-1] if ends else 0) == len(text)
    return ends


def oracle_byte_ends(name: str, text: str) -> list[int]:
    offsets = list(itertools.accumulate((len(ch.encode()) for ch in text), initial=0))
    return [offsets[e] for e in oracle_char_ends(name, text)]


def show_pieces(data: bytes, ends: list[int]) -> list[bytes]:
    return [data[a:b] for a, b in zip([0, *ends], ends)]


def test_oracle_has_the_tables_unicode_version():
    # The tables are Unicode 16.0; an oracle on another version would report
    # differences that are not faults.
    assert (TABLES / "UNICODE_VERSION").read_text().startswith("Unicode 16.0")
    assert regex.match(r"\p{L}", "\U000105c0")  # TODHRI LETTER A, new in 16.0
    assert not regex.match(r"\p{L}", "\U00010940")  # a letter only from 17.0 on
    assert not regex.match(r"\s", "\x1c")  # \s is White_Space, not str.isspace()


# ---- real text ----

CORPUS_FILES = ["en.txt", "code.txt", "zh.txt", "ja.txt", "ru.txt", "de_fr_es.txt"]


@pytest.fixture(scope="module")
def corpus(shared_dir: Path) -> dict[str, str]:
    return {f: (shared_dir / "corpus" / f).read_text(encoding="utf-8") for f in CORPUS_FILES}


def _first_difference(data: bytes, want: list[int], got: list[int]) -> str:
    k = next((j for j, (w, g) in enumerate(zip(want, got)) if w != g), min(len(want), len(got)))

    def window(ends: list[int]) -> list[bytes]:
        starts = [0, *ends]
        return [data[starts[j] : ends[j]] for j in range(max(0, k - 2), min(k + 3, len(ends)))]

    return f"first difference at piece {k}:\n  oracle:  {window(want)}\n  scanner: {window(got)}"


@pytest.mark.parametrize("name", SCANNERS)
@pytest.mark.parametrize("file", CORPUS_FILES)
def test_corpus_file_matches_oracle(corpus, name, file):
    text = corpus[file]
    data = text.encode()
    # Byte offset -> character index, to compare the scanner's byte ends with
    # the oracle's character ends without a Python loop over millions of pieces.
    lead = (np.frombuffer(data, np.uint8) & 0xC0) != 0x80
    char_at = np.concatenate([[0], np.cumsum(lead)])
    want = np.fromiter((m.end() for m in COMPILED[name].finditer(text)), dtype=np.int64)
    ends = np.asarray(scan(name, data), dtype=np.int64)
    got = char_at[ends]
    if len(got) != len(want) or not np.array_equal(got, want):
        # Convert to bytes for the report.
        byte_of_char = np.flatnonzero(np.append(lead, True))
        pytest.fail(f"{name} on {file}: " + _first_difference(data, list(byte_of_char[want]), list(ends)))
    assert scan(name, data, general_only=True) == list(ends), "fast paths and general path differ"


# The 5000 documents of the corpus, one text each, and the hand-made strings
# aimed at the scanners' rules that come with the golden ids.
TEXT_SETS = {"multi": "corpus/multi.jsonl", "tricky": "golden/tricky.jsonl"}


@pytest.mark.parametrize("name", SCANNERS)
@pytest.mark.parametrize("text_set", TEXT_SETS)
def test_text_set_matches_oracle(shared_dir, name, text_set):
    # Lines end in "\n" only: raw U+2028 and the like inside the JSON strings are text.
    lines = (shared_dir / TEXT_SETS[text_set]).read_text(encoding="utf-8").split("\n")
    texts = [json.loads(line)["text"] for line in lines if line]
    data = [t.encode() for t in texts]
    fast = scan_many(name, data)
    general = scan_many(name, data, general_only=True)
    for text, b, f, g in zip(texts, data, fast, general):
        want = oracle_byte_ends(name, text)
        assert f == want, f"{name} on {text!r}:\n  oracle:  {show_pieces(b, want)}\n  scanner: {show_pieces(b, f)}"
        assert g == want, f"{name} (general path) on {text!r}"


# ---- random strings over an alphabet that reaches every rule ----

# (weight, characters). Words need letters often; every other group is there
# for a rule: contraction letters and apostrophes, digits of several scripts,
# the whitespace kinds (tab, CR, LF, NEL, no-break, line separator, ideographic
# space), "/" for o200k's punctuation tail, marks (which are not letters but
# are upper and lower in o200k), modifier and title-case letters, long s and
# Kelvin (no contraction letters), CJK, Hangul, emoji and letters above U+FFFF.
ALPHABET = [
    (30, "abcdefghijklmnopqrstuvwxyz"),
    (12, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
    (10, "'sStTmMdDlLrReEvV"),
    (6, "0123456789"),
    (14, " "),
    (5, "\t\r\n\x0b\x0c"),
    (6, "/.,!?-$()\"#_"),
    (5, "\u00a0\u2028\u3000\u0085\u2009\u1680"),
    (4, "\u0301\u0316\u0663\u0664\u0665\u00b2\u2167"),
    (4, "\u02b0\u01c5\u0130\u017f\u212a\u00e9\u00df\u00c9\u0391\u03b1"),
    (5, "\u4e2d\u6587\u3002\u3001\ud55c\uae00\u3042\u30ab"),
    (3, "\U0001f600\U0001f3fb\u200d\U00010400\U00010428\U0001d7ce\U00020000\x1c\x00\x7f"),
]
_GROUP_WEIGHTS = [w for w, _ in ALPHABET]
_GROUPS = [g for _, g in ALPHABET]


def random_strings(seed: int, count: int, max_len: int = 24) -> list[str]:
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        n = rng.randrange(max_len + 1)
        groups = rng.choices(_GROUPS, _GROUP_WEIGHTS, k=n)
        out.append("".join(rng.choice(g) for g in groups))
    return out


RANDOM_COUNT = 100_000


@pytest.mark.parametrize("name", SCANNERS)
def test_random_strings_match_oracle(name):
    texts = random_strings(seed=SCANNERS.index(name) + 1, count=RANDOM_COUNT)
    data = [t.encode() for t in texts]
    fast = scan_many(name, data)
    general = scan_many(name, data, general_only=True)
    for text, b, f, g in zip(texts, data, fast, general):
        want = oracle_byte_ends(name, text)
        if f != want or g != want:
            pytest.fail(
                f"{name} on {text!r} ({b!r}):\n  oracle:  {show_pieces(b, want)}\n"
                f"  scanner: {show_pieces(b, f)}\n  general: {show_pieces(b, g)}"
            )


# Any code point at all, so that every general category meets the class
# tables: short texts mixing arbitrary characters with the ASCII that the
# rules hinge on.
_ANY_TEXT = st.text(
    alphabet=st.one_of(st.characters(codec="utf-8"), st.sampled_from(" \n'sSAa1/.")), max_size=16
)


@pytest.mark.parametrize("name", SCANNERS)
@settings(max_examples=1500, deadline=None, derandomize=True, database=None)
@given(text=_ANY_TEXT)
def test_arbitrary_code_points_match_oracle(name, text):
    data = text.encode()
    want = oracle_byte_ends(name, text)
    got = scan(name, data)
    assert got == want, (
        f"{name} on {text!r}:\n  oracle:  {show_pieces(data, want)}\n  scanner: {show_pieces(data, got)}"
    )
    assert scan(name, data, general_only=True) == want


# ---- bytes that are not valid UTF-8 ----

_BYTE_PIECES = [
    b"a", b"Z", b"s", b"'", b" ", b"\n", b"\r", b"\t", b"/", b".", b"1", b"\x00",
    b"\x80", b"\xbf", b"\xc3", b"\xe4", b"\xe4\xb8", b"\xf0", b"\xf0\x9f", b"\xff", b"\xf8",
    b"\xc2\xa0", b"\xe3\x80\x80", b"\xcc\x81", b"\xc5\xbf", b"\xe4\xb8\xad", b"\xed\xa0\x80", b"\xc0\xaf",
]  # fmt: skip


def random_byte_strings(seed: int, count: int, max_parts: int = 12) -> list[bytes]:
    rng = random.Random(seed)
    return [b"".join(rng.choices(_BYTE_PIECES, k=rng.randrange(max_parts + 1))) for _ in range(count)]


@pytest.mark.parametrize("name", SCANNERS)
def test_malformed_utf8_fast_paths_agree_with_general_path(name):
    texts = random_byte_strings(seed=100 + SCANNERS.index(name), count=50_000)
    texts += [b"\xff", b"ab\xe4", b"\xe4\xb8", b"x'", b"'", b"it'"]
    fast = scan_many(name, texts)
    general = scan_many(name, texts, general_only=True)
    for b, f, g in zip(texts, fast, general):
        assert f == g, f"{name} on {b!r}:\n  fast:    {show_pieces(b, f)}\n  general: {show_pieces(b, g)}"
        # The pieces tile the text: strictly increasing ends, the last at len.
        assert all(x < y for x, y in zip([0, *f], f)) and (f[-1] if f else 0) == len(b), f"{name} on {b!r}"


@pytest.mark.parametrize(
    "data, ends",
    [
        (b"", []),
        (b"\xff", [1]),
        (b"ab\xe4", [3]),  # a lone 0xE4 at the end reads as U+00E4, a letter
        (b"\xe4\xb8", [1, 2]),  # a cut-off three-byte sequence: two one-byte pieces
        (b"x'", [1, 2]),  # a text may end in an apostrophe
    ],
)
@pytest.mark.parametrize("name", SCANNERS)
def test_malformed_edge_cases(name, data, ends):
    assert scan(name, data) == ends
    assert scan(name, data, general_only=True) == ends


def test_unknown_scanner_name():
    with pytest.raises(ValueError, match="unknown scanner: gpt3"):
        scan("gpt3", b"x")


# Where the GPT-2 rule parts from the cl100k family's, each case a rule.
@pytest.mark.parametrize(
    "text, pieces",
    [
        ("DON'T we'LL", ["DON", "'", "T", " we", "'", "LL"]),  # contractions in lower case only
        ("it's 'sa", ["it", "'s", " '", "sa"]),
        ("\thello .hi", ["\t", "hello", " .", "hi"]),  # only a space leads a word
        ("12345 678", ["12345", " 678"]),  # numbers without a limit, led by a space
        ("!!!\n\nx", ["!!!", "\n", "\n", "x"]),  # no line breaks after punctuation
        ("x  \n", ["x", "  \n"]),  # a final run stays whole
        ("x\n\n  y", ["x", "\n\n ", " y"]),  # no rule of its own for line breaks
        ("a\u00a0b  \u00a0c", ["a", "\u00a0", "b", "  ", "\u00a0", "c"]),  # U+00A0 is a space, never a lead
        ("\u00e9t\u00e9 123\u0663", ["\u00e9t\u00e9", " 123\u0663"]),
    ],
)
def test_gpt2_rules(text, pieces):
    data = text.encode()
    want = [p.encode() for p in pieces]
    assert show_pieces(data, oracle_byte_ends("gpt2", text)) == want  # the table itself is right
    assert show_pieces(data, scan("gpt2", data)) == want
    assert show_pieces(data, scan("gpt2", data, general_only=True)) == want

