#!/usr/bin/env python3
"""Generate fennimar's Unicode data files from the Unicode Character Database.

Usage (from the repository root, after `make setup`):

    .venv/bin/python tools/gen_unicode_tables.py [--out DIR]

DIR defaults to python/fennimar/tables. Writes:

  uniclass.bin         three classes: letter, number, whitespace
  uniclass_o200k.bin   five classes: letter, number, whitespace, word head, word body
  nfc.bin              the NFC data: unstable set, combining classes,
                       full canonical decompositions, primary compositions
  UNICODE_VERSION      the Unicode version and a do-not-edit note

The data comes from the `unicodedata2` package pinned to Unicode 16.0.0, so the
files do not depend on the Unicode version of the Python running the script.
The output is deterministic: the same inputs give the same bytes.

All files are flat sequences of little-endian unsigned 32-bit words with no
header. A class file holds one section per class, each a count followed by
that many inclusive (first, last) code-point ranges, sorted and disjoint.
"""

from __future__ import annotations

import argparse
import struct
import sys
from pathlib import Path

import unicodedata2 as ucd

UNICODE_VERSION = "16.0.0"
MAX_CP = 0x10FFFF
MAX_SECTION = 100000  # the loaders reject larger counts
MAX_DECOMP = 8  # longest decomposition the loader accepts

HANGUL_S_BASE = 0xAC00
HANGUL_S_COUNT = 11172
HANGUL_L = range(0x1100, 0x1100 + 19)
HANGUL_V = range(0x1161, 0x1161 + 21)
HANGUL_T = range(0x11A8, 0x11A7 + 28)  # trailing consonants proper (U+11A7 is "none")

# White_Space is not exposed by unicodedata; the property has been unchanged
# since Unicode 6.3. str.isspace() is no substitute: it also takes U+001C..U+001F.
WHITE_SPACE = [
    *range(0x0009, 0x000D + 1), 0x0020, 0x0085, 0x00A0, 0x1680,
    *range(0x2000, 0x200A + 1), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
]

LETTER_CATS = {"Lu", "Ll", "Lt", "Lm", "Lo"}
NUMBER_CATS = {"Nd", "Nl", "No"}
MARK_CATS = {"Mn", "Mc", "Me"}
UPPER_CATS = {"Lu", "Lt", "Lm", "Lo"} | MARK_CATS  # may begin a capitalised word
LOWER_CATS = {"Ll", "Lm", "Lo"} | MARK_CATS  # may continue a word


# ---------------------------------------------------------------- helpers

def to_ranges(points) -> list[tuple[int, int]]:
    """Sorted code points -> maximal inclusive runs."""
    ranges: list[tuple[int, int]] = []
    for c in sorted(points):
        if ranges and ranges[-1][1] + 1 == c:
            ranges[-1] = (ranges[-1][0], c)
        else:
            ranges.append((c, c))
    return ranges


def pack_words(words) -> bytes:
    return struct.pack(f"<{len(words)}I", *words)


def ranges_section(ranges) -> list[int]:
    if len(ranges) > MAX_SECTION:
        raise SystemExit(f"section of {len(ranges)} ranges exceeds {MAX_SECTION}")
    words = [len(ranges)]
    for first, last in ranges:
        words += [first, last]
    return words


def canonical_mapping(c: int) -> list[int] | None:
    """The raw canonical decomposition mapping of c (one level), or None."""
    d = ucd.decomposition(chr(c))
    if not d or d.startswith("<"):
        return None
    return [int(x, 16) for x in d.split()]


# ---------------------------------------------------------------- classes

def class_members() -> list[list[int]]:
    """Members of the five classes, in class order."""
    letter, number, upper, lower = [], [], [], []
    for c in range(MAX_CP + 1):
        cat = ucd.category(chr(c))
        if cat in LETTER_CATS:
            letter.append(c)
        if cat in NUMBER_CATS:
            number.append(c)
        if cat in UPPER_CATS:
            upper.append(c)
        if cat in LOWER_CATS:
            lower.append(c)
    classes = [letter, number, sorted(WHITE_SPACE), upper, lower]
    check_ascii(classes)
    return classes


def check_ascii(classes: list[list[int]]) -> None:
    """The scanners' ASCII fast paths hard-code these; the tables must agree."""
    want = [
        {*range(ord("A"), ord("Z") + 1), *range(ord("a"), ord("z") + 1)},
        set(range(ord("0"), ord("9") + 1)),
        {*range(0x09, 0x0E), 0x20},
        set(range(ord("A"), ord("Z") + 1)),
        set(range(ord("a"), ord("z") + 1)),
    ]
    for k, (members, expected) in enumerate(zip(classes, want)):
        got = {c for c in members if c < 0x80}
        if got != expected:
            raise SystemExit(f"class {k}: ASCII members {sorted(got)} differ from the scanners' rules")


# ---------------------------------------------------------------- NFC

def nfc_sections() -> tuple[list[int], list[tuple[int, int]], list[tuple[int, list[int]]], list[tuple[int, int, int]]]:
    """Returns (unstable ranges, ccc pairs, decompositions, compositions)."""
    ccc: list[tuple[int, int]] = []
    mappings: dict[int, list[int]] = {}
    for c in range(MAX_CP + 1):
        ch = chr(c)
        k = ucd.combining(ch)
        if k:
            ccc.append((c, k))
        m = canonical_mapping(c)
        if m is not None:
            mappings[c] = m

    def full(c: int) -> list[int]:
        m = mappings.get(c)
        if m is None:
            return [c]
        return [x for part in m for x in full(part)]

    # Full canonical decompositions. Hangul syllables are absent from the
    # mappings (they are arithmetic), so nothing needs leaving out here.
    decomps: list[tuple[int, list[int]]] = []
    for c in sorted(mappings):
        assert not (HANGUL_S_BASE <= c < HANGUL_S_BASE + HANGUL_S_COUNT)
        d = full(c)
        if not 1 <= len(d) <= MAX_DECOMP:
            raise SystemExit(f"U+{c:04X}: decomposition of length {len(d)}")
        # Recursion plus canonical reordering must agree with the reference NFD.
        if "".join(map(chr, reorder(d, ccc_of(ccc)))) != ucd.normalize("NFD", chr(c)):
            raise SystemExit(f"U+{c:04X}: full decomposition disagrees with NFD")
        decomps.append((c, d))

    # Primary composites: two-code-point mappings that NFC puts back together.
    # Singletons (one code point), non-starter decompositions and the
    # composition exclusions all fail the round trip and so drop out.
    comps: list[tuple[int, int, int]] = []
    excluded: set[int] = set()  # NFC_Quick_Check = No
    for c, m in mappings.items():
        if ucd.normalize("NFC", chr(c)) != chr(c):
            excluded.add(c)
        elif len(m) == 2:
            comps.append((m[0], m[1], c))
    comps.sort(key=lambda r: (r[0] << 21) | r[1])
    keys = [(a << 21) | b for a, b, _ in comps]
    if len(set(keys)) != len(keys):
        raise SystemExit("two primary composites share a pair")

    # NFC_Quick_Check = Maybe: code points that can combine with what precedes them.
    maybe = {b for _, b, _ in comps} | set(HANGUL_V) | set(HANGUL_T)
    # A code point whose decomposition begins with a Maybe character combines
    # with what precedes it once decomposed (Unicode 16.0 brought the first
    # such composites, e.g. U+16D68 = U+16D67 U+16D67: U+16D67 U+16D68 has the
    # NFC form U+16D68 U+16D67). Its quick-check value is Yes, but the
    # normalizer must not start a segment at it, so it counts as unstable.
    combines_back = {c for c, d in decomps if d[0] in maybe}
    unstable = excluded | maybe | combines_back | {c for c, _ in ccc}
    check_unstable(excluded, maybe)
    check_boundaries(unstable, comps, decomps)

    for name, n in (("unstable", len(to_ranges(unstable))), ("ccc", len(ccc)),
                    ("decomp", len(decomps)), ("comp", len(comps))):
        if n > MAX_SECTION:
            raise SystemExit(f"nfc section {name} has {n} records")
    return to_ranges(unstable), ccc, decomps, comps


def ccc_of(pairs: list[tuple[int, int]]):
    table = dict(pairs)
    return lambda c: table.get(c, 0)


def reorder(d: list[int], ccc) -> list[int]:
    """Canonical ordering: stable sort of every run of non-starters by class."""
    out = list(d)
    i = 0
    while i < len(out):
        if ccc(out[i]) == 0:
            i += 1
            continue
        j = i
        while j < len(out) and ccc(out[j]) != 0:
            j += 1
        out[i:j] = sorted(out[i:j], key=ccc)
        i = j
    return out


def check_unstable(excluded: set[int], maybe: set[int]) -> None:
    """Every code point left out of the unstable set must be NFC on its own."""
    for c in range(MAX_CP + 1):
        if c in excluded or c in maybe or ucd.combining(chr(c)):
            continue
        # A stable code point is a boundary: it is NFC by itself.
        if 0xD800 <= c <= 0xDFFF:
            continue
        if ucd.normalize("NFC", chr(c)) != chr(c):
            raise SystemExit(f"U+{c:04X} is stable here but not NFC on its own")


def check_boundaries(unstable: set[int], comps, decomps) -> None:
    """A stable code point must not interact with anything before it.

    Only composition can reach back across a starter, so pairing every first
    half of a composite with every stable code point that has a
    decomposition covers it.
    """
    firsts = sorted({a for a, _, _ in comps})
    stable = [c for c, _ in decomps if c not in unstable]
    for x in stable:
        tail = ucd.normalize("NFC", chr(x))
        for a in firsts:
            if ucd.normalize("NFC", chr(a) + chr(x)) != ucd.normalize("NFC", chr(a)) + tail:
                raise SystemExit(f"U+{x:04X} is stable here but combines with U+{a:04X} before it")


def nfc_words() -> list[int]:
    unstable, ccc, decomps, comps = nfc_sections()
    words = ranges_section(unstable)
    words.append(len(ccc))
    for c, k in ccc:
        words += [c, k]
    words.append(len(decomps))
    for c, d in decomps:
        words += [c, len(d), *d]
    words.append(len(comps))
    for a, b, c in comps:
        words += [a, b, c]
    return words


# ---------------------------------------------------------------- main

def write(path: Path, data: bytes) -> None:
    path.write_bytes(data)
    print(f"wrote {path} ({len(data)} bytes)")


def main(argv: list[str] | None = None) -> int:
    repo = Path(__file__).resolve().parents[1]
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", type=Path, default=repo / "python" / "fennimar" / "tables",
                    help="output directory (default: python/fennimar/tables)")
    args = ap.parse_args(argv)
    if ucd.unidata_version != UNICODE_VERSION:
        raise SystemExit(f"unicodedata2 has Unicode {ucd.unidata_version}, need {UNICODE_VERSION}")
    args.out.mkdir(parents=True, exist_ok=True)

    classes = class_members()
    sections = [ranges_section(to_ranges(members)) for members in classes]
    write(args.out / "uniclass.bin", pack_words([w for s in sections[:3] for w in s]))
    write(args.out / "uniclass_o200k.bin", pack_words([w for s in sections for w in s]))
    write(args.out / "nfc.bin", pack_words(nfc_words()))
    (args.out / "UNICODE_VERSION").write_text(
        f"Unicode {UNICODE_VERSION}\n"
        "uniclass.bin, uniclass_o200k.bin and nfc.bin are generated by "
        "tools/gen_unicode_tables.py, do not edit.\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
