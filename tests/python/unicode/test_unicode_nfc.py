"""NFC normalizer and quick check against independent references.

The references are Unicode's own conformance file NormalizationTest.txt (from
the shared corpus) and the `unicodedata2` package, which carries the same
Unicode version as the generated table.
"""

from __future__ import annotations

import random
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from reference import nfc_keeping_malformed_bytes
from repo_paths import REPO

unicodedata2 = pytest.importorskip("unicodedata2")
testing = pytest.importorskip(
    "_fennimar_testing", reason="test-only module not built (run `make test-cpp` first)")

TABLES = REPO / "python" / "fennimar" / "tables"


@pytest.fixture(scope="module")
def nfc():
    return testing.UnicodeNfcTable(str(TABLES / "nfc.bin"))


def to_nfc(nfc, s: str) -> str:
    return nfc.normalize(s.encode("utf-8", "surrogatepass")).decode("utf-8", "surrogatepass")


def unstable(nfc, s: str) -> bool:
    return nfc.quick_check(s.encode("utf-8", "surrogatepass"))


# ---------------------------------------------------------------- conformance

def read_conformance(path: Path):
    """Yields (line number, five columns), and the single code points listed in @Part1."""
    rows, listed = [], set()
    part = None
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if line.startswith("@Part"):
            part = line.split()[0]
            continue
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        cols = ["".join(chr(int(x, 16)) for x in col.split()) for col in line.split(";")[:5]]
        rows.append((number, cols))
        if part == "@Part1":
            listed.add(ord(cols[0]))
    return rows, listed


@pytest.fixture(scope="module")
def conformance(shared_dir):
    path = shared_dir / "corpus" / "NormalizationTest.txt"
    if not path.is_file():
        pytest.skip(f"{path} not found")
    return read_conformance(path)


def test_conformance_file(nfc, conformance):
    """c2 == toNFC(c1) == toNFC(c2) == toNFC(c3); c4 == toNFC(c4) == toNFC(c5)."""
    rows, _ = conformance
    assert len(rows) > 15000
    failures = []
    for number, (c1, c2, c3, c4, c5) in rows:
        for source, want in ((c1, c2), (c2, c2), (c3, c2), (c4, c4), (c5, c4)):
            got = to_nfc(nfc, source)
            if got != want:
                failures.append((number, source, got, want))
            # The quick check may let a text through only if it is already NFC.
            if source != want and not unstable(nfc, source):
                failures.append((number, source, "quick check said stable", want))
    assert not failures, failures[:10]


def test_unlisted_code_points_are_unchanged(nfc, conformance):
    """Every assigned code point not listed in the file's @Part1 section is its own NFC."""
    _, listed = conformance
    changed = []
    for c in range(0x110000):
        if c in listed or 0xD800 <= c <= 0xDFFF or unicodedata2.category(chr(c)) == "Cn":
            continue
        if to_nfc(nfc, chr(c)) != chr(c):
            changed.append(hex(c))
    assert not changed, changed[:20]


# ---------------------------------------------------------------- random text

# Code points that exercise every step: starters that compose, marks of
# several classes, singletons, exclusions, Hangul jamo and syllables,
# starter-starter compositions, supplementary-plane composites and plain text.
INTERESTING = (
    "aeAEoOuUnNcCsSzZ \u00e9\u00c5\u0301\u0300\u0302\u0303\u0308\u030a\u0316\u0323\u0327\u0328\u0345"
    "\u0344\u0340\u212b\u2126\u1e9b\u1e0a\u1e0c\u01fa\u0958\u093c\u0915\u0b47\u0b3e\u0b57\u0bc6\u0bbe"
    "\u1100\u1101\u1161\u1162\u11a7\u11a8\u11a9\uac00\uac01\uac1c\u3099\u304b\u30cf\u0f73\u0f71\u0f72"
    "\u05b0\u05b4\u05bc\u0591\u0e38\u0e48\u1dce\u1dfa\u302a\u302e\u0650\u0651\u064b\u0670"
    "\U0001d15e\U0001d157\U0001d165\U0001d16e\U00011099\U000110ba\U0001109a\U00011131\U00011127"
    "\U0001112e\U0001133e\U00011347\U0001134b\U0002f800\U000113b8\U00011382\U000113c2\U0001611e"
    "\U00016121\U00016d67\U00016d63\U00016d68\u4e00\U0001f600"
)


def test_random_strings_match_reference(nfc):
    rng = random.Random(1234)
    mismatches = []
    for _ in range(20000):
        s = "".join(rng.choice(INTERESTING) for _ in range(rng.randint(1, 12)))
        want = unicodedata2.normalize("NFC", s)
        if to_nfc(nfc, s) != want:
            mismatches.append((s, to_nfc(nfc, s), want))
        elif want != s and not unstable(nfc, s):
            mismatches.append((s, "quick check said stable", want))
    assert not mismatches, [tuple(x.encode("unicode_escape") for x in m) for m in mismatches[:5]]


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=st.one_of(st.sampled_from(INTERESTING),
                                  st.characters(exclude_categories=["Cs"])), max_size=40))
def test_any_text_matches_reference(text):
    nfc = testing.UnicodeNfcTable(str(TABLES / "nfc.bin"))
    want = unicodedata2.normalize("NFC", text)
    assert to_nfc(nfc, text) == want
    if want != text:
        assert unstable(nfc, text)


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=40))
def test_any_bytes_no_failure_and_stable_text_untouched(data):
    """Malformed input never fails; text the quick check passes comes back byte for byte."""
    nfc = testing.UnicodeNfcTable(str(TABLES / "nfc.bin"))
    out = nfc.normalize(data)
    if not nfc.quick_check(data):
        assert out == data


def test_long_text_rewrites_only_segments(nfc):
    """Stable stretches are copied whole; only the marks' segments change."""
    block = "plain ascii text, caf\u00e9, \u4e2d\u6587, \U0001f600 " * 50
    s = block + "e\u0301" + block + "\u212b" + block
    assert to_nfc(nfc, s) == block + "\u00e9" + block + "\u00c5" + block
    assert not unstable(nfc, block)


# ---------------------------------------------------------------- loader

def test_loader_errors_surface_as_runtime_error(tmp_path):
    with pytest.raises(RuntimeError, match=r"^fennimar: cannot open nfc table: .*missing\.bin$"):
        testing.UnicodeNfcTable(str(tmp_path / "missing.bin"))
    bad = tmp_path / "short.bin"
    bad.write_bytes(b"\0" * 12)
    with pytest.raises(RuntimeError, match=r"^fennimar: bad nfc table: .*short\.bin$"):
        testing.UnicodeNfcTable(str(bad))


MALFORMED_CASES = [
    b"\xd6#",  # a lead byte before ASCII: must not become U+05A3
    b"a\xcc\x81\xd6#",  # a real segment next to a malformed sequence
    b"e\xe4\xb8",  # truncated at the end
    b"\xc0\x80\xcc\x81",  # overlong NUL before a combining mark
    b"\xed\xa0\x80\xcc\x81",  # a surrogate before a combining mark
    b"\xf4\x90\x80\x80\xcc\x81",  # above U+10FFFF
    b"\xcc#\xcc\x81",
]


@pytest.mark.parametrize("data", MALFORMED_CASES)
def test_malformed_bytes_are_never_rewritten(data):
    nfc = testing.UnicodeNfcTable(str(TABLES / "nfc.bin"))
    assert nfc.normalize(data) == nfc_keeping_malformed_bytes(data)


@settings(max_examples=500, deadline=None)
@given(st.lists(st.sampled_from([b"\xd6", b"#", b"e", b"\xcc\x81", b"\xcc", b"\x81", b"\xe4\xb8", b"\xe4\xb8\xad",
                                 b"\xc3\xa9", b"\xed\xa0\x80", b"\xe1\x84\x80", b"\xe1\x85\xa1"]), max_size=12))
def test_any_bytes_match_nfc_of_well_formed_stretches(parts):
    data = b"".join(parts)
    nfc = testing.UnicodeNfcTable(str(TABLES / "nfc.bin"))
    assert nfc.normalize(data) == nfc_keeping_malformed_bytes(data)
