"""The Python API end to end on small encodings built by the tests."""

from __future__ import annotations

import random
import sys
import threading

import numpy as np
import pytest

from _fennimar import Tokenizer
from lock_turns import TurnDuringCalls
from tiny_encoding import TRAINING_TEXT, make_encoding, train_merges, write_vocab

EOT = b"<|endoftext|>"
SPECIALS = [(EOT, 5000), (b"<|fim|>", 5001), (b"<|x", 5002), (b"<|x|>", 5003)]


@pytest.fixture(scope="module")
def tiny_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("enc")
    make_encoding(d, "tiny", specials=SPECIALS)
    make_encoding(d, "offset", id_offset=1000, specials=[(b"<s>", 0), (b"</s>", 1), (b"<|end_of_text|>", 2)])
    make_encoding(d, "plain")
    return d


@pytest.fixture(scope="module")
def tok(tiny_dir):
    return Tokenizer("tiny", str(tiny_dir))


@pytest.fixture(scope="module")
def off(tiny_dir):
    return Tokenizer("offset", str(tiny_dir))


def disallowed_message(token: str) -> str:
    r = repr(token)
    return (
        f"Encountered text corresponding to disallowed special token {r}.\n"
        f"If you want this text to be encoded as a special token, pass it to `allowed_special`, e.g. "
        f"`allowed_special={{{r}, ...}}`.\n"
        "If you want this text to be encoded as normal text, disable the check for this token by passing "
        "`disallowed_special=()`, or use `encode_ordinary`."
    )


def test_round_trip_and_count(tok):
    for text in ["hello world", "", "the quick brown fox\n\n  jumps", "中文字 café naïve", "a" * 1000]:
        ids = tok.encode_ordinary(text)
        assert tok.decode(ids) == text
        assert tok.count(text) == len(ids)
        assert tok.encode_ordinary(text.encode()) == ids


def test_unpaired_surrogate_is_type_error(tok):
    with pytest.raises(TypeError):
        tok.encode_ordinary("a\ud800b")


# count and encode_ordinary read a long str in parts (transcoded a part at a
# time) instead of converting it whole; strs of each width of character, with
# and without places where the text can be cut.
LONG_STR_UNITS = [
    "naïve café, déjà vu\n",  # one byte a character
    "中文。\nあア한 text ж\n",  # two bytes
    "emoji 😀 ok\n\n",  # four bytes
    "é",  # no place to cut at all: held whole
    "中" * 50 + "\n",  # only cuts after line feeds before CJK
]


@pytest.mark.parametrize("unit", LONG_STR_UNITS)
def test_long_str_gives_the_ids_of_its_utf8_form(tok, unit):
    text = unit * (300_000 // len(unit))
    size = sys.getsizeof(text)
    ids = tok.encode_ordinary(text.encode())
    assert tok.encode_ordinary(text) == ids
    assert tok.count(text) == len(ids)
    # Read in parts, the str is left without a cached UTF-8 copy of itself;
    # once it has one (a whole conversion made it), that copy is used.
    assert sys.getsizeof(text) == size
    assert tok.count(text, limit=10) > 10
    assert sys.getsizeof(text) > size
    assert tok.encode_ordinary(text) == ids and tok.count(text) == len(ids)


@pytest.mark.parametrize("where", ["first", "middle", "last"])
@pytest.mark.parametrize("method", ["count", "encode_ordinary"])
def test_long_str_with_unpaired_surrogate_names_its_index(tok, method, where):
    text = "naïve café\n" * (300_000 // 11)
    at = {"first": 0, "middle": len(text) // 2, "last": len(text) - 1}[where]
    text = text[:at] + "\udc80" + text[at + 1 :]
    with pytest.raises(TypeError, match=rf"unpaired surrogate at index {at} \(U\+DC80\)"):
        getattr(tok, method)(text)
    # Nothing was left behind: the next call on a good text is right.
    good = "naïve café\n" * 30_000
    assert tok.count(good) == len(tok.encode_ordinary(good.encode()))


def test_default_encode_rejects_special_text(tok):
    with pytest.raises(ValueError) as exc:
        tok.encode("hi <|endoftext|> there")
    assert str(exc.value) == disallowed_message("<|endoftext|>")


def test_reported_token_is_smallest_in_byte_order(tok):
    # "<|endoftext|>" < "<|fim|>" bytewise although <|fim|> comes first in the text.
    with pytest.raises(ValueError) as exc:
        tok.encode("<|fim|> <|endoftext|>")
    assert "'<|endoftext|>'" in str(exc.value)


SPECIAL_CASES = [
    # (text, kwargs, expected: "ordinary" | "special" | ValueError token)
    ("a <|endoftext|> b", dict(disallowed_special=()), "ordinary"),
    ("a <|endoftext|> b", dict(disallowed_special=None), "ordinary"),
    ("a <|endoftext|> b", dict(allowed_special="all"), "special"),
    ("a <|endoftext|> b", dict(allowed_special={"<|endoftext|>"}), "special"),
    ("a <|endoftext|> b", dict(allowed_special=frozenset({"<|endoftext|>"})), "special"),
    ("a <|endoftext|> b", dict(allowed_special=["<|endoftext|>"]), "special"),
    ("a <|endoftext|> b", dict(allowed_special=(t for t in ["<|endoftext|>"])), "special"),
    ("a <|endoftext|> b", dict(allowed_special={"<|endoftext|>": 1}), "special"),
    ("a <|endoftext|> b", dict(allowed_special={b"<|endoftext|>"}), "special"),
    ("a <|endoftext|> <|fim|>", dict(allowed_special={"<|endoftext|>"}), "<|fim|>"),
    ("a <|endoftext|> b", dict(allowed_special={"<|endoftext|>"}, disallowed_special={"<|endoftext|>"}),
     "<|endoftext|>"),
    ("the quick fox", dict(disallowed_special={"quick"}), "quick"),
    ("the quick fox", dict(disallowed_special=["nothere"]), "ordinary"),
    ("a <|endoftext|> b", dict(allowed_special=None), "<|endoftext|>"),
    ("", dict(disallowed_special={""}), "ordinary"),
]


@pytest.mark.parametrize("text,kwargs,expected", SPECIAL_CASES)
def test_allowed_and_disallowed_rules(tok, text, kwargs, expected):
    if expected in ("ordinary", "special"):
        got = tok.encode(text, **kwargs)
        want = tok.encode_ordinary(text) if expected == "ordinary" else tok.encode_with_special(text)
        assert got == want
    else:
        with pytest.raises(ValueError) as exc:
            tok.encode(text, **kwargs)
        assert str(exc.value) == disallowed_message(expected)


def test_bad_special_arguments(tok):
    with pytest.raises(TypeError):
        tok.encode("x", allowed_special=3)
    with pytest.raises(TypeError, match="allowed_special"):
        tok.encode("x", allowed_special=[3])
    with pytest.raises(TypeError):
        tok.encode("x", set())  # allowed_special is keyword-only


def test_segmentation(tok):
    eot = 5000
    ws = tok.encode_with_special
    assert ws("<|endoftext|>") == [eot]
    assert ws("<|endoftext|><|endoftext|>") == [eot, eot]
    assert ws("hello<|endoftext|>") == tok.encode_ordinary("hello") + [eot]
    assert ws("<|endoftext|>hello") == [eot] + tok.encode_ordinary("hello")
    assert ws("a<|fim|>b") == tok.encode_ordinary("a") + [5001] + tok.encode_ordinary("b")
    # "<|x" is listed before "<|x|>": at the same position the earlier one wins.
    assert ws("<|x|>") == [5002] + tok.encode_ordinary("|>")
    assert tok.encode_with_special_tokens("a<|fim|>b") == ws("a<|fim|>b")
    # Special strings are matched in the raw text, stretches are encoded separately.
    assert ws("hello world") == tok.encode_ordinary("hello world")


def test_id_offset_with_specials_below_base(off, tiny_dir):
    plain = Tokenizer("plain", str(tiny_dir))
    text = "hello world <s> the fox</s>"
    assert off.encode_ordinary(text) == [i + 1000 for i in plain.encode_ordinary(text)]
    ids = off.encode(text, allowed_special="all")
    assert ids == (
        [i + 1000 for i in plain.encode_ordinary("hello world ")]
        + [0]
        + [i + 1000 for i in plain.encode_ordinary(" the fox")]
        + [1]
    )
    assert off.decode(ids) == text
    assert off.n_vocab == 1000 + len(plain.token_byte_values())
    assert off.is_special_token(1) and not off.is_special_token(1000)
    assert off.eot_token == 2  # "<|end_of_text|>" wins over "</s>"
    assert off.decode_single_token_bytes(1000) == plain.decode_single_token_bytes(0)
    with pytest.raises(KeyError):
        off.decode_single_token_bytes(999)
    assert off.encode_single_token("<s>") == 0
    assert off.encode_single_token(b"a") == 1000 + ord("a")


def test_decode_errors(tok):
    good = tok.encode_ordinary("hi")
    with pytest.raises(KeyError) as exc:
        tok.decode(good + [4999, 123456])
    assert exc.value.args[0] == "token id 4999 is not in the vocabulary"
    with pytest.raises(KeyError):
        tok.decode_batch([good, [good[0], 99999], good])
    with pytest.raises(TypeError):
        tok.decode([-1])
    with pytest.raises(TypeError):
        tok.decode_single_token_bytes(-1)
    with pytest.raises(TypeError):
        tok.decode([1.5])
    with pytest.raises(TypeError):
        tok.decode([2**32])


def test_decode_split_character(tok):
    ids = [tok.encode_single_token(bytes([b])) for b in "é".encode()]  # two single-byte tokens
    assert tok.decode_bytes(ids[:1]) == b"\xc3"
    assert tok.decode(ids[:1]) == "\ufffd"
    assert tok.decode(ids) == "é"
    with pytest.raises(UnicodeDecodeError):
        tok.decode(ids[:1], errors="strict")
    assert tok.decode(ids[:1], errors="ignore") == ""


def test_decode_inputs(tok):
    ids = tok.encode_ordinary("hello world")
    assert tok.decode(np.array(ids, dtype=np.uint32)) == "hello world"
    assert tok.decode(tuple(ids)) == "hello world"
    assert tok.decode_batch(([ids[0]], ids, [])) == [tok.decode([ids[0]]), "hello world", ""]
    assert tok.decode_batch([]) == []
    assert tok.decode([]) == "" and tok.decode_bytes([]) == b""
    a, b = ids[:1], ids[1:]
    assert tok.decode_bytes(a) + tok.decode_bytes(b) == tok.decode_bytes(ids)
    assert tok.decode([5000]) == "<|endoftext|>"


def test_decode_every_token_length(tmp_path):
    # The decoder copies short tokens in fixed blocks that may reach past the
    # token and past the end of what it has written so far; tokens of every
    # length around such a block, the longest allowed, a short token last in
    # the storage, short and long outputs and a special token in between must
    # still give exactly the joined bytes.
    rng = random.Random(11)
    tokens = [bytes([b]) for b in range(256)]
    for length in (2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 100, 254, 255):
        tokens += [rng.randbytes(length) for _ in range(3)]
    tokens.append(b"zq")
    special = b"<|a special token longer than sixteen bytes|>"
    special_id = len(tokens) + 10
    make_encoding(tmp_path, "lengths", specials=[(special, special_id)])
    write_vocab(tmp_path / "lengths.vocab", tokens)
    t = Tokenizer("lengths", str(tmp_path))
    bytes_of = dict(enumerate(tokens)) | {special_id: special}
    pool = list(bytes_of)
    for n in (1, 2, 3, 5, 16, 17, 200, 5000):
        for _ in range(30):
            ids = [rng.choice(pool) for _ in range(n)]
            want = b"".join(bytes_of[i] for i in ids)
            assert t.decode_bytes(ids) == want, ids
            assert t.decode(ids, errors="replace") == want.decode("utf-8", errors="replace")
    assert t.decode_batch([[len(tokens) - 1], [255, 256]], errors="replace") == [
        "zq",
        (bytes([255]) + tokens[256]).decode("utf-8", errors="replace"),
    ]


def test_introspection(tok, tiny_dir):
    values = tok.token_byte_values()
    assert values == sorted(values)
    assert values == sorted(train_merges(TRAINING_TEXT, 120))  # every base rank exactly once
    assert tok.special_tokens_set == {"<|endoftext|>", "<|fim|>", "<|x", "<|x|>"}
    assert tok.special_tokens_set is not tok.special_tokens_set
    assert tok.n_vocab == 5004 and tok.max_token_value == 5003
    assert tok.eot_token == 5000
    assert repr(tok) == "<fennimar.Tokenizer 'tiny'>"
    assert tok.name == "tiny"
    plain = Tokenizer("plain", str(tiny_dir))
    assert plain.special_tokens_set == set()
    with pytest.raises(KeyError) as exc:
        _ = plain.eot_token
    assert exc.value.args[0] == "this encoding has no end-of-text special token"
    assert plain.n_vocab == len(plain.token_byte_values())


def test_encode_single_token(tok):
    for _rank, value in enumerate([b"a", b"the", "中".encode()]):
        if value in tok.token_byte_values():
            assert tok.decode_single_token_bytes(tok.encode_single_token(value)) == value
    assert tok.encode_single_token("<|endoftext|>") == 5000
    assert tok.encode_single_token(b"<|fim|>") == 5001
    with pytest.raises(KeyError) as exc:
        tok.encode_single_token("not a single token at all")
    assert exc.value.args[0] == "bytes are not a single token in this encoding"
    with pytest.raises(TypeError, match="text_or_bytes must be str or bytes, not int"):
        tok.encode_single_token(42)


BATCH = ["hello world", "", "the quick brown fox <|endoftext|> jumps", "中文字", "x" * 5000, " ", "a\n\nb"]


@pytest.mark.parametrize("threads", [0, 1, 2, 7, 50])
@pytest.mark.parametrize("with_special", [False, True])
def test_encode_batch_matches_single_calls(tok, threads, with_special):
    tokens, offsets = tok.encode_batch(BATCH, threads=threads, with_special=with_special)
    assert tokens.dtype == np.uint32 and offsets.dtype == np.int64
    assert len(offsets) == len(BATCH) + 1 and offsets[0] == 0
    single = tok.encode_with_special if with_special else tok.encode_ordinary
    for i, text in enumerate(BATCH):
        assert tokens[offsets[i] : offsets[i + 1]].tolist() == single(text)


def test_encode_batch_edges(tok):
    tokens, offsets = tok.encode_batch([])
    assert tokens.dtype == np.uint32 and tokens.size == 0 and offsets.tolist() == [0]
    with pytest.raises(ValueError, match="threads must be >= 0"):
        tok.encode_batch(["a"], threads=-1)
    with pytest.raises(TypeError):
        tok.encode_batch("abc")
    huge = "the quick brown fox " * 50_000
    texts = ["a"] * 500 + [huge] + ["b"] * 500
    tokens, offsets = tok.encode_batch(texts, threads=2)
    assert tokens[offsets[500] : offsets[501]].tolist() == tok.encode_ordinary(huge)
    assert tokens[offsets[1000] : offsets[1001]].tolist() == tok.encode_ordinary("b")


def test_threads_share_one_tokenizer(tok):
    texts = [f"text number {i} with the quick brown fox and 中文字 " * (i + 1) for i in range(40)]
    expected = [tok.encode_ordinary(t) for t in texts]
    failures = []

    def work():
        for _ in range(5):
            for t, e in zip(texts, expected):
                if tok.encode_ordinary(t) != e or tok.decode(e) != t:
                    failures.append(t)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not failures


def test_long_encode_releases_the_interpreter_lock(tok):
    # Another thread runs Python while a long count is running only if the
    # count let go of the interpreter lock. A count over before that thread's
    # turn came proves nothing either way: it is run again on twice the text.
    sample = "the quick brown fox jumps over the lazy dog "
    size = 1 << 20
    with TurnDuringCalls(lambda: None) as turns:
        while True:
            turns.call(tok.count, sample * (size // len(sample)))
            if turns.came_during_call or size >= 1 << 28:
                break
            size *= 2
    assert turns.came_during_call, "no other thread ran during a count of 256 MB"


def _naive_segments(text: str, specials: list[tuple[str, int]], active: set[str]):
    """The plain search: leftmost occurrence, the earlier-listed token at a tie."""
    out, p = [], 0
    while True:
        best = None
        for s, tid in specials:
            if s not in active:
                continue
            m = text.find(s, p)
            if m >= 0 and (best is None or m < best[0]):
                best = (m, s, tid)
        if best is None:
            out.append(text[p:])
            return out
        m, s, tid = best
        out.append(text[p:m])
        out.append(tid)
        p = m + len(s)


def test_special_search_matches_plain_search(tok):
    import random

    specials = [(t.decode(), i) for t, i in SPECIALS]
    fragments = ["<|x", "<|x|>", "<|endoftext|>", "<|fim|>", "<|", "|>", "<", "a", " ", "x", "<|fim"]
    rng = random.Random(5)
    for _ in range(2000):
        text = "".join(rng.choice(fragments) for _ in range(rng.randint(0, 12)))
        active = {s for s, _ in specials if rng.random() < 0.6}
        want = []
        for part in _naive_segments(text, specials, active):
            want += [part] if isinstance(part, int) else (tok.encode_ordinary(part) if part else [])
        assert tok.encode(text, allowed_special=active, disallowed_special=()) == want, (text, active)
        if active == {s for s, _ in specials}:
            assert tok.encode_with_special(text) == want
        # The check reports the smallest disallowed text (bytewise) that occurs anywhere.
        disallowed = {s for s, _ in specials} - active
        occurring = sorted(s for s in disallowed if s in text)
        if occurring:
            with pytest.raises(ValueError) as exc:
                tok.encode(text, allowed_special=active)
            assert str(exc.value) == disallowed_message(occurring[0])
        else:
            assert tok.encode(text, allowed_special=active) == want


def test_id_argument_forms(tok):
    ids = tok.encode_ordinary("hello world 中文")
    text = "hello world 中文"
    forms = [ids, tuple(ids), iter(ids), (i for i in ids), np.array(ids, dtype=np.int64),
             np.array(ids, dtype=np.uint16), np.array(ids, dtype=np.uint32)[::-1][::-1], [np.int64(i) for i in ids]]
    for form in forms:
        assert tok.decode(form) == text, type(form)
    for bad in ["abc", b"abc", [1, "a"], np.array([1.0]), np.array([-1]), np.array([2**32], dtype=np.uint64), [True, 2**40]]:
        with pytest.raises(TypeError):
            tok.decode_bytes(bad)
    assert tok.decode_batch(np.array([ids, ids])) == [text, text]
    with pytest.raises(TypeError):
        tok.decode_batch("abc")


def test_token_built_from_a_higher_ranked_part(tmp_path):
    """"laga" (rank 259) can only form from "lag" (rank 260) and "a", as in
    llama3's added tokens. The plain merge loop gives [laga, l] for "lagal";
    the pair test alone, which orders merges by rank, would not."""
    from tiny_encoding import TABLES, write_vocab

    import shutil

    for table in ("uniclass.bin", "uniclass_o200k.bin"):
        shutil.copy(TABLES / table, tmp_path / table)
    tokens = [bytes([b]) for b in range(256)] + [b"ag", b"la", b"ga", b"laga", b"lag"]
    write_vocab(tmp_path / "odd.vocab", tokens)
    (tmp_path / "odd.enc").write_text("scanner=cl100k\n")
    tok = Tokenizer("odd", str(tmp_path))
    rank = {t: i for i, t in enumerate(tokens)}
    assert tok.encode_ordinary("lagal") == [rank[b"laga"], rank[b"l"]]
    assert tok.encode_ordinary("laga") == [rank[b"laga"]]
    assert tok.encode_ordinary("lag") == [rank[b"lag"]]
    assert tok.encode_ordinary("agla") == [rank[b"ag"], rank[b"la"]]
    assert tok.encode_ordinary("xlagal") == [rank[b"x"], rank[b"laga"], rank[b"l"]]
