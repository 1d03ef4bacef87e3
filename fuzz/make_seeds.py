#!/usr/bin/env python3
"""Writes the seed corpora of the data-file fuzz targets.

Usage: python3 fuzz/make_seeds.py   (from the repository root; rewrites fuzz/seeds/<target>/seed_*)

Each seed is a small valid file or a near miss of one format; libFuzzer
mutates from there, and the replay tests run them in every developer build.
"""

from __future__ import annotations

import struct
from pathlib import Path

SEEDS = Path(__file__).resolve().parent / "seeds"


def u32(*values: int) -> bytes:
    return b"".join(struct.pack("<I", v) for v in values)


def special(records: list[tuple[int, bytes]]) -> bytes:
    out = u32(len(records))
    for token_id, text in records:
        out += u32(token_id) + struct.pack("<H", len(text)) + text
    return out


def vocab(tokens: list[bytes], order: list[int] | None = None) -> bytes:
    order = order if order is not None else list(range(len(tokens)))
    out = u32(len(tokens))
    for rank in order:
        out += struct.pack("<H", len(tokens[rank])) + tokens[rank] + u32(rank)
    return out


def sections(*secs: list[tuple[int, int]]) -> bytes:
    out = b""
    for ranges in secs:
        out += u32(len(ranges))
        for first, last in ranges:
            out += u32(first, last)
    return out


ASCII_LETTERS = [(0x41, 0x5A), (0x61, 0x7A)]
DIGITS = [(0x30, 0x39)]
SPACES = [(0x09, 0x0D), (0x20, 0x20), (0xA0, 0xA0), (0x3000, 0x3000)]


def nfc_table(unstable, ccc, decomp, comp) -> bytes:
    out = sections(unstable)
    out += u32(len(ccc)) + b"".join(u32(c, k) for c, k in ccc)
    out += u32(len(decomp)) + b"".join(u32(c, len(d), *d) for c, d in decomp)
    out += u32(len(comp)) + b"".join(u32(a, b, c) for a, b, c in comp)
    return out


def corpora() -> dict[str, list[bytes]]:
    byte_tokens = [bytes([b]) for b in range(256)]
    merged = byte_tokens + [b"th", b"he", b"the", b" t", b" the", b"\xe4\xb8", b"\xe4\xb8\xad", b"abcde", b"abc"]
    nfc_small = nfc_table(
        [(0xC0, 0xFF), (0x300, 0x36F), (0x212B, 0x212B), (0x1D15E, 0x1D164)],
        [(0x301, 230), (0x316, 220), (0x30A, 230)],
        [(0xC5, [0x41, 0x30A]), (0xE9, [0x65, 0x301]), (0x212B, [0x41, 0x30A])],
        [(0x41, 0x30A, 0xC5), (0x65, 0x301, 0xE9)],
    )
    return {
        "special_tokens": [
            u32(0),
            special([(100257, b"<|endoftext|>"), (100258, b"<|fim_prefix|>")]),
            special([(7, b"x" * 64), (7, b"\xff\xfe"), (0, b"</s>")]) + b"trailing",
            special([(1, b"<|endoftext|>")])[:-3],
            u32(4097),
        ],
        "encoding_definition": [
            b"scanner=cl100k\n",
            b"# imported\nscanner=tekken\nnfc=1\nid_offset=1000\r\n",
            b"scanner=o200k\t\nnfc=true\nid_offset=12abc\nid_offset=\n",
            b"#" + b"c" * 300 + b"\nscanner=qwen\n",
            b"scanner=llama3\x00ignored\nnfc=1",
            b"  # indented\n",
        ],
        "uniclass": [
            sections(ASCII_LETTERS, DIGITS, SPACES),
            sections(ASCII_LETTERS + [(0xFF00, 0x10010)], DIGITS + [(0x1D7CE, 0x1D7FF)], SPACES,
                     [(0x41, 0x5A), (0x300, 0x36F)], [(0x61, 0x7A), (0x300, 0x36F)]),
            sections([], [], [], [], []),
            sections([(0x10FFFF, 0x10FFFF)], [(5, 4)], []),
        ],
        "nfc_table": [
            nfc_small,
            nfc_small + b"extra",
            sections([]) + u32(0, 0, 0),
            nfc_table([], [], [(0xE9, [0x65] * 9)], []),
        ],
        "vocabulary": [
            vocab(merged),
            vocab(merged, list(reversed(range(len(merged))))),
            vocab([b"a", b"ab", b"abc", b"abcde", b"b", b"c", b"d", b"e"]),
            vocab([b"x", b"y", b"x"]),
            vocab([b"a", b"b"]) + b"\x00",
            u32(0),
        ],
        "encode": [
            b"Hello world",
            b"I'm here, DON'T we'LL go: 12345 $100\n\n  x  \r\n\t!",
            "中文 中文。 日本語のテキスト".encode(),
            "café e\u0301 A\u030a\u0301 \u212b 한국어 \u1100\u1161\u11a8".encode(),
            "𐐀𐐨 😀👍 \u0663\u0664\u0665\u0666 \u3000\u3000x \u00a0y".encode(),
            b"<|endoftext|>a<|fim_prefix|><|im_start|>",
            b"ab\xe4 \xe4\xb8 \xff\xfe \xc0\x80 \xed\xa0\x80 \xf4\x90\x80\x80",
            b"McDonald's XMLParser helloWORLD iPhone a'sT",
            b"x" * 300 + b" " * 40,
        ],
        "piece_index": [
            b"\x01\x02th\x02he\x03the\x02 t\x04 the\x00 the then",
            b"\x03\x01a\x02ab\x03abc\x05abcde\x00abcdabcdefab",
            b"\x01\x02\xe4\xb8\x03\xe4\xb8\xad\x06\xe4\xb8\xad\xe6\x96\x87\x00\xe4\xb8\xad\xe6\x96\x87\xe4\xb8",
            b"\x00\x01x\x02xy\x00xyzxy",
        ],
        "nfc": [
            "e\u0301 \u0301e \u212b A\u030a\u0301 a\u0316\u0301".encode(),
            "\u1100\u1161\u11a8 \uac00\u11a8 \u1100\u1161".encode(),
            b"\x81\xcc\x81 \xc3\xc3 \xcc\x41",
            "plain ASCII and 中文 and café".encode(),
        ],
    }


def patch(where: int, offset: int, value: int, width: int) -> bytes:
    """One patch of compiled_file_fuzz.cpp; where >= 0x80 is relative to a section."""
    return bytes([where]) + struct.pack("<II", offset, value) + bytes([width])


def compiled_file_seeds() -> list[bytes]:
    section = lambda sid: 0x80 | (sid - 1)  # sections in table order, ids from 1  # noqa: E731
    return [
        b"\x01",  # the valid file as it is
        b"\x01" + patch(0, 20, 2, 2),  # format version
        b"\x01" + patch(0, 80 + 8, 1 << 30, 2),  # the first section's offset
        b"\x01" + patch(section(6), 4 * 3, 0xFFFFFF00, 2),  # a token offset
        b"\x01" + patch(section(11), 4 * 0x7468, 0x3FFFF, 2),  # a two-byte rank
        b"\x01" + patch(section(12), 8, 0xFFFFFFFF, 2) + patch(section(12), 12, 0xFFFFFFFF, 2),  # a unit word
        b"\x01" + patch(section(17), 4 * 270, 5, 2),  # a prefix rank
        b"\x01" + patch(section(17), 4 * 270, 256, 2),  # a prefix of the right length with other bytes
        b"\x00FNMRCMP\n" + bytes(72),  # a bare header
        # Lookups that answer a token longer than the bytes they were given
        # (rank 270 is the five-byte "caf\xc3\xa9"): every check at load
        # passes, and offsets, chunks and truncation must still stay inside
        # the text.
        # "ee", "12" and "gg" start no longer token, so the lookup answers
        # the patched rank itself.
        b"\x01" + b"".join(patch(section(11), 4 * two, 270, 2) for two in (0x6565, 0x3132, 0x6767)),
        b"\x01" + patch(section(15), 4 * 0x6587, 270, 2),  # the three-byte start of U+6587
        # Three-byte starts around U+6587 said to go on: the walk goes on
        # from their two-byte node, whatever the bitmap claims.
        b"\x01" + b"".join(patch(section(14), 8 * (0x6587 >> 6) + half, 0xFFFFFFFF, 2) for half in (0, 4)),
    ]


def main() -> None:
    all_seeds = corpora()
    all_seeds["compiled_file"] = compiled_file_seeds()
    all_seeds["scanner"] = all_seeds["encode"]  # the same texts exercise every scanner rule
    for target, seeds in all_seeds.items():
        d = SEEDS / target
        d.mkdir(parents=True, exist_ok=True)
        for old in d.glob("seed_*"):
            old.unlink()
        for i, data in enumerate(seeds):
            (d / f"seed_{i:02d}").write_bytes(data)


if __name__ == "__main__":
    main()
