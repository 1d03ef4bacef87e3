"""Working within a token budget: encode_with_offsets, chunk, truncate,
count(limit=) and the streaming decoder, on every built-in encoding, against
slow references (budget_reference.py) and the encoder itself."""

from __future__ import annotations

import json
import random
import threading

import pytest
import unicodedata2
from hypothesis import given, settings
from hypothesis import strategies as st

from _fennimar import StreamDecoder, Tokenizer
from budget_reference import (
    NFC_ENCODINGS,
    char_index_of_byte,
    nfc_inert,
    nfc_safe_cut,
    offsets_reference,
    piece_ends,
    truncate_bounds_hold,
    truncate_reference,
)
from fennimar.catalog import BUILTIN_NAMES

ENCODINGS = list(BUILTIN_NAMES) + ["tekken_nemo"]
CORPUS_FILES = ["en.txt", "code.txt", "zh.txt", "ja.txt", "ru.txt", "de_fr_es.txt"]

_toks: dict[str, Tokenizer] = {}


def _tok(name: str, data_dir) -> Tokenizer:
    if name not in _toks:
        try:
            _toks[name] = Tokenizer(name, str(data_dir))
        except RuntimeError as e:
            pytest.skip(f"{name} is not in the data directory {data_dir} (run `make data`): {e}")
    return _toks[name]


@pytest.fixture(scope="module")
def corpus_texts(shared_dir) -> list[str]:
    """Multilingual records and a few windows of every corpus file."""
    lines = (shared_dir / "corpus" / "multi.jsonl").read_text(encoding="utf-8").split("\n")
    texts = [json.loads(line)["text"] for line in lines if line][:60]
    rng = random.Random(17)
    for name in CORPUS_FILES:
        data = (shared_dir / "corpus" / name).read_text(encoding="utf-8")
        for _ in range(2):
            at = rng.randrange(len(data) - 3000)
            texts.append(data[at : at + rng.randint(200, 3000)])
    return texts


# Texts that probe the edges: whitespace look-ahead at a cut, long pieces,
# byte-level tokens, normalization, special-token strings.
TRICKY = [
    "",
    "a",
    "Hello world",
    "x  \n  y   z",
    "a \n\n  b\n\n\n   ",
    "12345678901234567890",
    "中文 中文。日本語のテキスト",
    "\U0001f600\U0001f601 emoji \U0001f44d\U0001f3fd",
    "cafe\u0301 e\u0301\u0301\u0301 \u1100\u1161\u11a8 \u212b x\u0301",
    "a" * 3000,
    " " * 500 + "x",
    "<|endoftext|> and <|fim_prefix|> as text",
    "line one\nline two\n/path/to\n\tindented\nend",
]

_TEXT = st.text(
    alphabet=st.sampled_from(list("aZ é中\U0001f600\u0301\n\t'1.-/") + ["\u00a0", "\u3000", "\u1100", "\u212b"]),
    max_size=40,
)


def _token_bytes(tok: Tokenizer, ids: list[int]) -> list[bytes]:
    return [tok.decode_single_token_bytes(i) for i in ids]


def _check_offsets(tok: Tokenizer, name: str, text: str, **special) -> None:
    ids, offsets = tok.encode_with_offsets(text, **special)
    assert ids == tok.encode(text, **special)
    assert len(offsets) == len(ids)
    assert offsets == sorted(offsets) and all(0 <= o < max(len(text), 1) for o in offsets)
    if name not in NFC_ENCODINGS or nfc_inert(text):
        assert offsets == offsets_reference(_token_bytes(tok, ids), text)
        return
    # Normalized: each offset is a cut that NFC respects, and the text before
    # it normalizes to no more than the encoded bytes before the token.
    at = 0
    for i, o in zip(ids, offsets):
        assert nfc_safe_cut(text, o), (text, o)
        assert len(unicodedata2.normalize("NFC", text[:o]).encode()) <= at
        at += len(tok.decode_single_token_bytes(i))


@pytest.mark.parametrize("name", ENCODINGS)
def test_offsets_on_corpus_and_tricky_texts(name, data_dir, corpus_texts):
    tok = _tok(name, data_dir)
    for text in TRICKY + corpus_texts:
        _check_offsets(tok, name, text, disallowed_special=())


@pytest.mark.parametrize("name", ENCODINGS)
@settings(max_examples=150, deadline=None, derandomize=True, database=None)
@given(text=_TEXT)
def test_offsets_property(name, data_dir, text):
    _check_offsets(_tok(name, data_dir), name, text)


def test_offsets_each_token_starts_at_its_character(data_dir):
    # A token's bytes begin its character's bytes, or (a byte-level token
    # inside a character) lie inside that character's bytes.
    tok = _tok("cl100k_base", data_dir)
    text = "naïve \U0001f600 中文 \u0915\u094d\u0937"
    ids, offsets = tok.encode_with_offsets(text)
    raw = text.encode()
    at = 0
    for i, o in zip(ids, offsets):
        b = tok.decode_single_token_bytes(i)
        assert raw[at : at + len(b)] == b
        assert char_index_of_byte(text, at) == o
        char_start = len(text[:o].encode())
        assert char_start <= at < char_start + len(text[o].encode())
        at += len(b)


@pytest.mark.parametrize(
    "text, pieces, offsets",
    [
        # "é" at 3-4 was rewritten from "e" + U+0301; the token "fé" begins before it
        ("cafe\u0301 x", [b"ca", "fé".encode(), b" x"], [0, 2, 5]),
        # the surplus accents lie inside the stretch rewritten from 2
        ("x e\u0301\u0301\u0301 y", [b"x", " é".encode(), b"\xcc\x81", b"\xcc\x81", b" y"], [0, 1, 2, 2, 6]),
        ("\u212b!", ["Å".encode(), b"!"], [0, 1]),  # a singleton: ANGSTROM SIGN becomes Å
        # reordered marks; the byte-level tokens of the rest map to the stretch start
        ("a\u0308\u0323b", ["ạ".encode(), b"\xcc", b"\x88", b"b"], [0, 0, 0, 3]),
        ("ok \u1100\u1161 z", [b"ok", " 가".encode(), b" z"], [0, 2, 5]),  # conjoining jamo
    ],
)
def test_offsets_nfc_stretch_maps_to_its_start(text, pieces, offsets, data_dir):
    tok = _tok("qwen3", data_dir)
    ids, got = tok.encode_with_offsets(text)
    assert ids == tok.encode(text)
    assert _token_bytes(tok, ids) == pieces
    assert got == offsets


def test_offsets_special_arguments_and_units(data_dir):
    tok = _tok("cl100k_base", data_dir)
    text = "hi <|endoftext|> ünï"
    with pytest.raises(ValueError) as got:
        tok.encode_with_offsets(text)
    with pytest.raises(ValueError) as want:
        tok.encode(text)
    assert str(got.value) == str(want.value)
    ids, offsets = tok.encode_with_offsets(text, allowed_special="all")
    assert ids == tok.encode(text, allowed_special="all")
    eot = ids.index(tok.eot_token)
    assert offsets[eot] == text.index("<")
    assert offsets[eot + 1] == text.index("<") + len("<|endoftext|>")
    # bytes in, byte offsets out
    b_ids, b_offsets = tok.encode_with_offsets(text.encode(), allowed_special="all")
    assert b_ids == ids
    assert b_offsets == [len(text[:o].encode()) for o in offsets] or b_offsets[-1] > offsets[-1]
    assert [text.encode()[o:].startswith(b) for o, b in zip(b_offsets, _token_bytes(tok, ids))] == [True] * len(ids)
    with pytest.raises(TypeError):
        tok.encode_with_offsets("a\ud800b")
    with pytest.raises(TypeError):
        tok.encode_with_offsets(123)
    with pytest.raises(TypeError):
        tok.encode_with_offsets("x", {"<|endoftext|>"})  # keyword-only, as in encode


# ---------------------------------------------------------------- chunking


def _is_safe_cut(b: bytes, y: int) -> bool:
    """The cut rule chunking, count(limit=) and long str arguments rely on,
    written out again."""
    if not 0 < y < len(b):
        return False
    # A lead byte shortly before the cut may take the bytes up to it as one
    # (invalid) character.
    def lead_length(c: int) -> int:
        return 2 if 0xC0 <= c <= 0xDF else 3 if 0xE0 <= c <= 0xEF else 4 if 0xF0 <= c <= 0xF7 else 1

    if any(k + lead_length(b[k]) > y - 1 for k in range(max(0, y - 4), y - 1)):
        return False
    before, at = b[y - 1], b[y]
    if before == 0x0A:
        # The line feed is a whitespace run of its own: the character before
        # it, as the scanners read it (a lone byte as its Latin-1 value), is
        # not whitespace.
        start = next((k for k in range(y - 2, max(-1, y - 6), -1)
                      if not any(j + lead_length(b[j]) > k for j in range(max(0, k - 3), k))), None)
        if start is None or start + lead_length(b[start]) != y - 1:
            return False
        seq = b[start : y - 1]
        c = seq[0] & (0xFF, 0x1F, 0x0F, 0x07)[len(seq) - 1]
        for x in seq[1:]:
            c = c << 6 | (x & 0x3F)
        if chr(c) in " \t\n\r\x0b\x0c\x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000" or 0x2000 <= c <= 0x200A:
            return False
        if at < 0x80:
            return chr(at) not in " \t\n\r\x0b\x0c/"
        ch = b[y : y + 3].decode("utf-8", "replace")[0]
        letters = [(0xC0, 0x24F), (0x400, 0x482), (0x48A, 0x4FF), (0x3041, 0x3096), (0x30A1, 0x30FA),
                   (0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xAC00, 0xD7A3)]
        return any(lo <= ord(ch) <= hi for lo, hi in letters)
    return chr(before).isascii() and chr(before).isalpha() and chr(at) in " \t\n\r\x0b\x0c"


_CUT_TEXT = st.lists(
    st.sampled_from(list("ab Z\n\t'/.1é中жあア한\u3000\u0483") + ["\u0301", "\u3099", "\u00a0", "'s", "'LL", "ab\n", "\r\n", "\n\u2028"]),
    max_size=30,
).map("".join)


@pytest.mark.parametrize("name", ENCODINGS)
@settings(max_examples=150, deadline=None, derandomize=True, database=None)
@given(text=_CUT_TEXT)
def test_encoding_in_parts_at_safe_cuts_equals_whole(name, data_dir, text):
    tok = _tok(name, data_dir)
    b = text.encode()
    whole = tok.encode_ordinary(b)
    for y in range(1, len(b)):
        if _is_safe_cut(b, y):
            assert tok.encode_ordinary(b[:y]) + tok.encode_ordinary(b[y:]) == whole, (text, y)


def _check_chunks(tok: Tokenizer, name: str, text: str, max_tokens: int, overlap: int = 0) -> None:
    spans = tok.chunk(text, max_tokens, overlap)
    if not text:
        assert spans == []
        return
    assert spans[0][0] == 0 and spans[-1][1] == len(text)
    ends = set(piece_ends(name, text)) if name not in NFC_ENCODINGS or nfc_inert(text) else None
    for k, (s, e) in enumerate(spans):
        assert 0 <= s < e <= len(text)
        n = tok.count(text[s:e])
        assert n <= max_tokens or e - s == 1, (text[s:e], n)
        if k + 1 < len(spans):
            s2, e2 = spans[k + 1]
            if overlap == 0:
                assert s2 == e
            else:
                assert s < s2 <= e < e2
                # At the overlap-th last token or before it, unless the overlap
                # had to go for the chunk to reach past this one.
                ids, offs = tok.encode_with_offsets(text[s:e], disallowed_special=())
                if len(ids) > overlap and s2 != e and offs[len(ids) - overlap] > 0:
                    assert s2 <= s + offs[len(ids) - overlap]
            # No chunk could have been longer by a piece.
            if ends is not None and e in ends:
                nxt = min(p for p in ends if p > e)
                assert tok.count(text[s:nxt]) > max_tokens, (text[s:nxt], max_tokens)
    if overlap == 0:
        first = text[: spans[0][1]]
        assert tok.truncate(text, max_tokens) == (first if tok.count(first) <= max_tokens else "")


@pytest.mark.parametrize("name", ENCODINGS)
def test_chunk_on_corpus_and_tricky_texts(name, data_dir, corpus_texts):
    tok = _tok(name, data_dir)
    for _j, text in enumerate(TRICKY + corpus_texts):
        for max_tokens, overlap in [(1, 0), (7, 0), (64, 0), (64, 16), (5, 4)]:
            if len(text) > 600 and max_tokens < 7:
                continue
            _check_chunks(tok, name, text, max_tokens, overlap)


@pytest.mark.parametrize("name", ENCODINGS)
@settings(max_examples=120, deadline=None, derandomize=True, database=None)
@given(text=_TEXT, max_tokens=st.integers(1, 12), overlap=st.integers(0, 11))
def test_chunk_property(name, data_dir, text, max_tokens, overlap):
    _check_chunks(_tok(name, data_dir), name, text, max_tokens, overlap % max_tokens)


def test_chunk_cuts_a_long_piece_between_tokens(data_dir):
    tok = _tok("cl100k_base", data_dir)
    text = "x" + "abcdefghij" * 200 + " end"
    spans = tok.chunk(text, 10)
    assert "".join(text[s:e] for s, e in spans) == text
    assert all(tok.count(text[s:e]) <= 10 for s, e in spans)
    assert len(spans) >= tok.count(text) // 10
    # A character that alone takes more tokens than allowed is one chunk.
    spans = tok.chunk("\U0001f600\U0001f600", 1)
    assert spans == [(0, 1), (1, 2)]


def test_chunk_bad_arguments(data_dir):
    tok = _tok("cl100k_base", data_dir)
    cases = [
        ((0,), ValueError, "max_tokens"),
        ((-3,), ValueError, "max_tokens"),
        ((2.5,), TypeError, "max_tokens"),
        (("4",), TypeError, "max_tokens"),
        ((True,), TypeError, "max_tokens"),
        ((4, 4), ValueError, "overlap"),
        ((4, 9), ValueError, "overlap"),
        ((4, -1), ValueError, "overlap"),
        ((4, None), TypeError, "overlap"),
    ]
    for args, error, word in cases:
        with pytest.raises(error, match=word):
            tok.chunk("some text", *args)
        with pytest.raises(error, match=word):
            tok.chunk_batch(["some text"], *args)
    with pytest.raises(ValueError, match="max_tokens"):
        tok.truncate("x", 0)
    with pytest.raises(TypeError):
        tok.chunk("a\udc00", 4)
    with pytest.raises(TypeError):
        tok.chunk_batch("one text", 4)
    assert tok.chunk("a b c", 2**40) == [(0, 5)]
    assert tok.truncate("a b c", 2**40) == "a b c"


def test_chunk_batch_equals_chunk(data_dir, corpus_texts):
    tok = _tok("o200k_base", data_dir)
    texts = corpus_texts[:40] + ["", "x", b"raw bytes \xe4\xb8\xad"]
    want = [tok.chunk(t, 32, 4) for t in texts]
    for threads in (1, 2, 0, 10**6):  # a huge request is capped, not a million threads
        assert tok.chunk_batch(texts, 32, 4, threads) == want
    # Several Python threads at once on one tokenizer.
    results = [None] * 4

    def run(k):
        results[k] = tok.chunk_batch(texts, 32, 4, 1)

    workers = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert results == [want] * 4


@pytest.mark.parametrize("name", ENCODINGS)
def test_truncate_against_the_reference(name, data_dir, corpus_texts):
    tok = _tok(name, data_dir)
    for text in TRICKY + corpus_texts[:20]:
        if not text or (name in NFC_ENCODINGS and not nfc_inert(text)):
            continue
        ends = piece_ends(name, text)
        for max_tokens in (1, 2, 7, 64):
            cut = tok.truncate(text, max_tokens)
            want = truncate_reference(tok.count, text, ends, max_tokens)
            if want is None:
                assert truncate_bounds_hold(tok.count, text, cut, ends[0], max_tokens), (text[:40], max_tokens, cut)
            else:
                assert cut == want, (text[:40], max_tokens)


# A character that alone needs more ids than allowed leaves nothing: the
# result never exceeds the budget, and never ends inside a character, for
# bytes too (a byte-level token of a character is not kept on its own).
@pytest.mark.parametrize(
    "text,max_tokens,want",
    [
        ("脑脑", 1, ""),
        ("脑脑", 2, ""),
        ("脑脑", 3, "脑"),
        ("脑脑", 6, "脑脑"),
        ("\U0001f600\U0001f600", 1, ""),
        ("脑脑".encode(), 2, b""),
        ("脑脑".encode(), 3, "脑".encode()),
        (bytearray("脑x".encode()), 1, b""),
        ("a脑", 1, "a"),
    ],
)
def test_truncate_never_exceeds_the_budget(data_dir, text, max_tokens, want):
    tok = _tok("cl100k_base", data_dir)
    assert tok.count("脑") == 3
    cut = tok.truncate(text, max_tokens)
    assert cut == want and type(cut) is type(want)
    assert tok.count(cut) <= max_tokens


def test_truncate_keeps_the_type(data_dir):
    tok = _tok("llama3", data_dir)
    text = "The quick brown fox jumps over the lazy dog."
    assert tok.truncate(text, 3) == "The quick brown"
    assert tok.truncate(text.encode(), 3) == b"The quick brown"
    assert tok.truncate(bytearray(text.encode()), 3) == b"The quick brown"
    assert tok.truncate("", 3) == ""


def test_count_with_limit(data_dir, corpus_texts):
    tok = _tok("cl100k_base", data_dir)
    for text in corpus_texts[:20] + TRICKY:
        full = tok.count(text)
        for limit in (0, full - 1, full, full + 5):
            if limit < 0:
                continue
            got = tok.count(text, limit=limit)
            assert got == full if full <= limit else got > limit
    big = "A line of words that goes on.\n" * 20000
    assert tok.count(big, limit=100) < tok.count(big)
    assert tok.count(big, limit=10**9) == tok.count(big)


@pytest.mark.parametrize(
    "unit",
    [
        b"x\xf0\x9f\nAbc ",  # a four-byte lead two bytes before a line feed
        b"x\xe4\nAbc ",  # a three-byte lead just before it
        b"ab\xe4a bc\n",  # a lead that reaches over a letter before a space
        b"\xc3\n\n\xe4\xb8\xad ",  # a lead right before the line feed, a CJK character after
    ],
)
def test_count_with_limit_on_invalid_utf8_equals_count(data_dir, unit):
    # Long enough to be counted in blocks; each cut must leave the bytes
    # before it read as they are in the whole text.
    tok = _tok("cl100k_base", data_dir)
    big = unit * (300_000 // len(unit))
    assert tok.count(big, limit=10**9) == tok.count(big) == len(tok.encode_ordinary(big))


# ---------------------------------------------------------------- streaming decode


def _split(rng: random.Random, ids: list[int]) -> list[list[int]]:
    parts, at = [], 0
    while at < len(ids):
        n = rng.choice([0, 1, 1, 2, 3, 7])
        parts.append(ids[at : at + n])
        at += n
    return parts


@pytest.mark.parametrize("name", ENCODINGS)
@settings(max_examples=100, deadline=None, derandomize=True, database=None)
@given(text=_TEXT, raw=st.lists(st.integers(0, 2000), max_size=20), seed=st.integers(0, 2**16))
def test_stream_decoder_equals_decode(name, data_dir, text, raw, seed):
    tok = _tok(name, data_dir)
    rng = random.Random(seed)
    valid = tok.encode_ordinary(text)
    # Valid text never shows U+FFFD, whatever the grouping.
    d = tok.stream_decoder()
    out = [d.push(p) for p in _split(rng, valid)]
    assert all("\ufffd" not in s for s in out)
    assert "".join(out) + d.flush() == (unicodedata2.normalize("NFC", text) if name in NFC_ENCODINGS else text)
    # Any ids (byte-level tokens that split characters included), any
    # grouping, any handler: the same as one decode.
    base = min(tok.n_vocab, 300)
    ids = [tok.encode_single_token(bytes([b])) for b in rng.choices(range(0x80, 0x100), k=5)]
    ids += [r % base for r in raw] + valid
    rng.shuffle(ids)
    ids = [i for i in ids if _decodable(tok, i)]
    for errors in ("replace", "ignore", "backslashreplace", "surrogateescape"):
        d = tok.stream_decoder(errors=errors)
        got = "".join(d.push(p) for p in _split(rng, ids)) + d.flush()
        assert got == tok.decode(ids, errors=errors)


def _decodable(tok: Tokenizer, i: int) -> bool:
    try:
        tok.decode_single_token_bytes(i)
        return True
    except KeyError:
        return False


def test_stream_decoder_holds_back_partial_characters(data_dir):
    tok = _tok("cl100k_base", data_dir)
    byte = {b: tok.encode_single_token(bytes([b])) for b in (0xE4, 0xB8, 0xAD, 0xF0, 0xC3, 0x41)}
    d = tok.stream_decoder()
    assert d.push([byte[0xE4]]) == "" and d.pending == b"\xe4"
    assert d.push([byte[0xB8]]) == "" and d.pending == b"\xe4\xb8"
    assert d.push([byte[0xAD], byte[0xF0]]) == "中" and d.pending == b"\xf0"
    # A byte that cannot continue the held one: the held byte is replaced now.
    assert d.push([byte[0x41]]) == "\ufffdA" and d.pending == b""
    assert d.push([byte[0xC3]]) == ""
    assert d.flush() == "\ufffd" and d.pending == b""
    strict = tok.stream_decoder(errors="strict")
    assert strict.push([byte[0xC3]]) == ""
    with pytest.raises(UnicodeDecodeError):
        strict.flush()
    assert strict.pending == b"\xc3"


@pytest.mark.parametrize(
    "raw, held",
    [
        (b"\xe0", b"\xe0"),
        (b"\xe0\xa0", b"\xe0\xa0"),
        (b"\xe0\x80", b""),  # overlong: can never complete
        (b"\xed\x9f", b"\xed\x9f"),
        (b"\xed\xa0", b""),  # a surrogate
        (b"\xf0\x90\x80", b"\xf0\x90\x80"),
        (b"\xf0\x80", b""),
        (b"\xf4\x8f", b"\xf4\x8f"),
        (b"\xf4\x90", b""),  # beyond U+10FFFF
        (b"\xc2", b"\xc2"),
        (b"\xc0", b""),
        (b"\xf5", b""),
        (b"\x80", b""),
        (b"a\xe4\xb8\xad\xe4", b"\xe4"),
        (b"\xc3\xa9\xa9", b""),
    ],
)
def test_stream_decoder_holds_back_only_what_can_still_complete(raw, held, data_dir):
    tok = _tok("cl100k_base", data_dir)
    d = tok.stream_decoder()
    out = d.push([tok.encode_single_token(bytes([b])) for b in raw])
    assert d.pending == held
    assert out == raw[: len(raw) - len(held)].decode("utf-8", "replace")
    assert out + d.flush() == raw.decode("utf-8", "replace")


def test_stream_decoder_bad_ids_leave_it_unchanged(data_dir):
    tok = _tok("cl100k_base", data_dir)
    d = tok.stream_decoder()
    e4 = tok.encode_single_token(b"\xe4")
    assert d.push([e4]) == ""
    bad = tok.n_vocab + 10
    with pytest.raises(KeyError) as got:
        d.push([tok.encode_single_token(b"\xb8"), bad])
    with pytest.raises(KeyError) as want:
        tok.decode([bad])
    assert str(got.value) == str(want.value)
    assert d.pending == b"\xe4"
    with pytest.raises(TypeError):
        d.push([-1])
    with pytest.raises(TypeError):
        d.push("abc")
    assert d.push(tok.encode_ordinary("中")[0:0] + [tok.encode_single_token(b"\xb8"), tok.encode_single_token(b"\xad")]) == "中"
    # The decoder keeps its tokenizer alive.
    d2 = Tokenizer("cl100k_base", str(data_dir)).stream_decoder()
    assert d2.push(tok.encode_ordinary("still here")) == "still here"
    d3 = StreamDecoder(tok, "ignore")
    assert d3.push([e4]) == "" and d3.flush() == ""
    with pytest.raises(TypeError):
        StreamDecoder("cl100k_base")
    # A decoder whose __init__ never ran, or one built on such a tokenizer: TypeError, no crash.
    blank = StreamDecoder.__new__(StreamDecoder)
    for use in (lambda: blank.push([1]), blank.flush, lambda: blank.pending):
        with pytest.raises(TypeError, match="not initialized"):
            use()
    with pytest.raises(TypeError, match="not initialized"):
        StreamDecoder(Tokenizer.__new__(Tokenizer))


# ---------------------------------------------------------------- model names

MODELS = [
    ("gpt-3.5-turbo", "cl100k_base"),
    ("gpt-3.5-turbo-0125", "cl100k_base"),
    ("gpt-35-turbo", "cl100k_base"),
    ("gpt-4", "cl100k_base"),
    ("gpt-4-0613", "cl100k_base"),
    ("gpt-4-turbo-2024-04-09", "cl100k_base"),
    ("gpt-4o", "o200k_base"),
    ("GPT-4o-mini-2024-07-18", "o200k_base"),
    ("gpt-4.1-nano", "o200k_base"),
    ("o1", "o200k_base"),
    ("o1-preview", "o200k_base"),
    ("o3-mini-2025-01-31", "o200k_base"),
    ("gpt-oss-120b", "o200k_harmony"),
    ("openai/gpt-oss-20b", "o200k_harmony"),
    ("meta-llama/Meta-Llama-3-8B-Instruct", "llama3"),
    ("meta-llama/Llama-3.1-70B", "llama3"),
    ("llama3.2:3b", "llama3"),
    ("Llama-3.3-70B-Instruct", "llama3"),
    ("meta-llama/Llama-4-Scout-17B-16E-Instruct", "llama4"),
    ("llama4", "llama4"),
    ("Qwen/Qwen2.5-7B-Instruct", "qwen3"),
    ("qwen3-coder-30b", "qwen3"),
    ("gpt-3.5-turbo-instruct", "cl100k_base"),
    ("ft:gpt-3.5-turbo-0613:my-org:custom:8abc", "cl100k_base"),
    ("text-embedding-ada-002", "cl100k_base"),
    ("text-embedding-3-small", "cl100k_base"),
    ("text-embedding-3-large", "cl100k_base"),
    ("davinci-002", "cl100k_base"),
    ("o4-mini", "o200k_base"),
    ("o4-mini-2025-04-16", "o200k_base"),
    ("gpt-5", "o200k_base"),
    ("gpt-5-2025-08-07", "o200k_base"),
    ("gpt-5-mini", "o200k_base"),
    ("gpt-5-nano-2025-08-07", "o200k_base"),
    ("gpt-4.5-preview", "o200k_base"),
    ("ft:gpt-4o:org::id", "o200k_base"),
    ("ft:gpt-4o-mini-2024-07-18:org:name:9xyz", "o200k_base"),
    ("ft:gpt-4.1-nano-2025-04-14:org::abc", "o200k_base"),
    ("meta-llama/Llama-3.2-11B-Vision-Instruct", "llama3"),
    ("meta-llama/Llama-Guard-3-8B", "llama3"),
    ("llama4:maverick", "llama4"),
    ("meta-llama/Llama-4-Maverick-17B-128E-Instruct-FP8", "llama4"),
    ("Qwen/Qwen2-7B", "qwen3"),
    ("Qwen/Qwen2-VL-7B-Instruct", "qwen3"),
    ("qwen2:7b", "qwen3"),
    ("Qwen/Qwen1.5-7B-Chat", "qwen3"),
    ("Qwen/QwQ-32B", "qwen3"),
    ("Qwen/Qwen3-235B-A22B", "qwen3"),
]


def test_encoding_for_model():
    from fennimar import encoding_for_model

    for model, want in MODELS:
        assert encoding_for_model(model) == want, model
    for unknown in ["gpt-4.6", "gpt-4ox", "o10", "o5-mini", "gpt-50", "ft:bert-base", "text-embedding-3x",
                    "qwen2x", "qwen-7b", "llama-2-7b", "llama3x", "bert-base", ""]:
        with pytest.raises(KeyError, match="known families:.*cl100k_base.*tekken_nemo"):
            encoding_for_model(unknown)
    with pytest.raises(TypeError):
        encoding_for_model(None)


def test_encoding_for_model_that_needs_an_import(tmp_path, data_dir):
    from fennimar import encoding_for_model

    with pytest.raises(LookupError, match="import_tokenizer") as e:
        encoding_for_model("mistralai/Mistral-Nemo-Instruct-2407", data_dir=tmp_path)
    assert not isinstance(e.value, KeyError)
    (tmp_path / "tekken_nemo.enc").write_text("scanner=tekken\n")
    assert encoding_for_model("open-mistral-nemo", data_dir=tmp_path) == "tekken_nemo"


@pytest.mark.parametrize("name", ["cl100k_base", "qwen3"])
def test_malformed_bytes(name, data_dir):
    # Bytes that are not UTF-8: positions are byte indices; a chunk is cut
    # only before a byte that does not continue a character.
    tok = _tok(name, data_dir)
    rng = random.Random(name)
    for _ in range(200):
        b = bytes(rng.randrange(256) for _ in range(rng.randint(1, 60)))
        ids, offsets = tok.encode_with_offsets(b, disallowed_special=())
        assert ids == tok.encode_ordinary(b) and offsets == sorted(offsets)
        if name not in NFC_ENCODINGS:
            lengths = [len(x) for x in _token_bytes(tok, ids)]
            assert offsets == [sum(lengths[:i]) for i in range(len(ids))]
        for max_tokens, overlap in [(1, 0), (3, 1), (8, 0)]:
            spans = tok.chunk(b, max_tokens, overlap)
            assert spans[0][0] == 0 and spans[-1][1] == len(b)
            for (s, e), (s2, e2) in zip(spans, spans[1:]):
                assert s < s2 <= e < e2 if overlap else s2 == e
            for s, e in spans:
                assert tok.count(b[s:e]) <= max_tokens or all(x & 0xC0 == 0x80 for x in b[s + 1 : e])
        first = b[: tok.chunk(b, 3)[0][1]]
        assert tok.truncate(b, 3) == (first if tok.count(first) <= 3 else b"")
