"""The vocabulary loader, the piece index and the piece encoders, through the
test-only module, against plain Python twins: a slow longest-prefix scan and a
lowest-rank merge loop."""

from __future__ import annotations

import random
import re
import struct
from collections import Counter
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

_testing = pytest.importorskip(
    "_fennimar_testing", reason="test-only module not built (run `make test-cpp` first)"
)


# ---- helpers ----------------------------------------------------------------


def vocab_image(records: list[tuple[bytes, int]], count: int | None = None) -> bytes:
    """File image: u32 count, then per record u16 length, bytes, u32 rank."""
    out = [struct.pack("<I", len(records) if count is None else count)]
    for token, rank in records:
        out.append(struct.pack("<H", len(token)) + token + struct.pack("<I", rank))
    return b"".join(out)


def load(tmp_path: Path, tokens: list[bytes], name: str = "t.vocab"):
    path = tmp_path / name
    path.write_bytes(vocab_image([(t, r) for r, t in enumerate(tokens)]))
    return _testing.load_vocabulary(str(path))


def slow_longest_prefix(ranks: dict[bytes, int], data: bytes, max_len: int) -> int | None:
    for n in range(min(len(data), max_len), 0, -1):
        r = ranks.get(data[:n])
        if r is not None:
            return r
    return None


def merge_loop(ranks: dict[bytes, int], piece: bytes) -> list[int]:
    """A piece that is a token is that token; otherwise start from single bytes
    and repeatedly merge the adjacent pair whose concatenation has the lowest
    rank (leftmost on a tie)."""
    if piece in ranks:
        return [ranks[piece]]
    parts = [piece[i : i + 1] for i in range(len(piece))]
    while len(parts) > 1:
        best = None
        for i in range(len(parts) - 1):
            r = ranks.get(parts[i] + parts[i + 1])
            if r is not None and (best is None or r < best[0]):
                best = (r, i)
        if best is None:
            break
        i = best[1]
        parts[i : i + 2] = [parts[i] + parts[i + 1]]
    return [ranks[p] for p in parts]


def train_bpe(words: Counter[bytes], merges: int) -> list[bytes]:
    """Byte-level BPE: the 256 bytes, then the most frequent adjacent pair of
    the current segmentation as each next rank (ties: the smaller pair)."""
    tokens = [bytes([b]) for b in range(256)]
    known = set(tokens)
    segs = {w: [w[i : i + 1] for i in range(len(w))] for w in words}
    for _ in range(merges):
        pairs: Counter[tuple[bytes, bytes]] = Counter()
        for w, seg in segs.items():
            for a, b in zip(seg, seg[1:]):
                pairs[(a, b)] += words[w]
        candidates = [(c, p) for p, c in pairs.items() if p[0] + p[1] not in known]
        if not candidates:
            break
        _, (a, b) = max(candidates, key=lambda cp: (cp[0], [-x for x in cp[1][0] + cp[1][1]]))
        tokens.append(a + b)
        known.add(a + b)
        for w, seg in segs.items():
            i, out = 0, []
            while i < len(seg):
                if i + 1 < len(seg) and seg[i] == a and seg[i + 1] == b:
                    out.append(a + b)
                    i += 2
                else:
                    out.append(seg[i])
                    i += 1
            segs[w] = out
    return tokens


SAMPLE_TEXT = (
    "the theory of the thing is that there is another thing then there were others; "
    "these then threw the three things there. 東京都の東京タワーは東京にある。"
    "данные данных данными в базе данных "
)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    words = Counter(m.encode() for m in re.findall(r" ?\w+|[^\w\s]+|\s+", SAMPLE_TEXT * 3))
    tokens = train_bpe(words, 150)
    vocab = load(tmp_path_factory.mktemp("trained"), tokens)
    return tokens, {t: r for r, t in enumerate(tokens)}, vocab


# ---- loader -----------------------------------------------------------------

BAD_FILES = [
    ("truncated header", b"\x01\x00"),
    ("token count out of range (max 262144 ids)", struct.pack("<I", 0)),
    ("token count out of range (max 262144 ids)", struct.pack("<I", 262145)),
    ("truncated record", struct.pack("<I", 1) + b"\x01"),
    ("token length out of range", struct.pack("<IH", 1, 256)),
    ("truncated token bytes", struct.pack("<IH", 1, 3) + b"ab"),
    ("truncated rank", struct.pack("<IH", 1, 1) + b"a\x00\x00"),
    ("rank out of range", vocab_image([(b"a", 1)])),
    ("duplicate rank", vocab_image([(b"a", 0), (b"b", 0)])),
    ("trailing bytes", vocab_image([(b"a", 0)]) + b"\x00"),
]


@pytest.mark.parametrize(("reason", "image"), BAD_FILES, ids=[f"{r}-{i}" for i, (r, _) in enumerate(BAD_FILES)])
def test_bad_file_raises_runtime_error_naming_path(tmp_path, reason, image):
    path = tmp_path / "bad.vocab"
    path.write_bytes(image)
    with pytest.raises(RuntimeError) as exc:
        _testing.load_vocabulary(str(path))
    assert str(exc.value) == f"fennimar: bad vocab file ({reason}): {path}"


def test_missing_file(tmp_path):
    path = tmp_path / "absent.vocab"
    with pytest.raises(RuntimeError) as exc:
        _testing.load_vocabulary(str(path))
    assert str(exc.value) == f"fennimar: cannot open vocab file: {path}"


def test_records_in_any_order(tmp_path):
    tokens = [bytes([b]) for b in range(256)] + [b"ab", b"abc", b" the", "一".encode()]
    records = [(t, r) for r, t in enumerate(tokens)]
    random.Random(3).shuffle(records)
    (tmp_path / "shuffled.vocab").write_bytes(vocab_image(records))
    v = _testing.load_vocabulary(str(tmp_path / "shuffled.vocab"))
    assert [v.token_bytes(r) for r in range(v.base_count)] == tokens
    assert v.rank_of(b"abc") == 257


# ---- index and encoders on small vocabularies -------------------------------


def test_chain_with_a_gap(tmp_path):
    tokens = [bytes([b]) for b in range(256)] + [b"ab", b"abc", b"abcde"]
    v = load(tmp_path, tokens)
    for data, want in [(b"abcd", 257), (b"abcdX", 257), (b"abcdef", 258), (b"ab", 256), (b"", None)]:
        assert v.longest_prefix(data) == want, data
        if len(data) >= 2:
            assert v.longest_prefix_utf8(data) == want, data


def test_later_merge_loses_to_earlier_one(tmp_path):
    v = load(tmp_path, [b"a", b"b", b"c", b"bc", b"ab"])
    assert v.encode_piece(b"abc") == [0, 3]
    assert v.encode_piece_utf8(b"abc") == [0, 3]
    assert not v.is_valid_pair(4, 2)


def test_trained_vocabulary_matches_merge_loop(trained):
    tokens, ranks, v = trained
    rng = random.Random(9)
    pieces = [b"".join(rng.choice(tokens) for _ in range(rng.randint(2, 12))) for _ in range(3000)]
    pieces += [m.encode() for m in re.findall(r" ?\w+|[^\w\s]+", SAMPLE_TEXT)]
    want = [merge_loop(ranks, p) for p in pieces]
    assert v.encode_pieces(pieces) == want
    assert v.encode_pieces(pieces, utf8=True) == want


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=40) | st.text(alphabet="thero 東京都данх", max_size=20).map(str.encode))
def test_encoders_equal_merge_loop_on_any_bytes(trained, data):
    tokens, ranks, v = trained
    want = merge_loop(ranks, data)
    assert v.encode_piece(data) == want
    assert v.encode_piece_utf8(data) == want
    if data:
        assert v.longest_prefix(data) == slow_longest_prefix(ranks, data, 255)
    if len(data) >= 2:
        assert v.longest_prefix_utf8(data) == v.longest_prefix(data)


# ---- real vocabularies ------------------------------------------------------


def real_vocab(data_dir: Path, name: str):
    path = data_dir / f"{name}.vocab"
    if not path.exists():
        pytest.skip(f"{path} not present (fetch the data first)")
    v = _testing.load_vocabulary(str(path))
    tokens = [v.token_bytes(r) for r in range(v.base_count)]
    return tokens, {t: r for r, t in enumerate(tokens)}, v


@pytest.mark.parametrize("name", ["cl100k", "o200k"])
def test_real_vocabulary_matches_merge_loop(data_dir, name):
    tokens, ranks, v = real_vocab(data_dir, name)
    assert v.memo_bytes in (1 << 20, 2 << 20, 4 << 20, 8 << 20)
    rng = random.Random(17)
    pieces = [b"".join(rng.choice(tokens) for _ in range(rng.randint(2, 20))) for _ in range(2000)]
    pieces += [bytes(rng.randrange(256) for _ in range(rng.randint(1, 16))) for _ in range(500)]
    want = [merge_loop(ranks, p) for p in pieces]
    assert v.encode_pieces(pieces) == want
    assert v.encode_pieces(pieces, utf8=True) == want
    max_len = max(map(len, tokens))
    for p in pieces[:1000]:
        assert v.longest_prefix(p) == slow_longest_prefix(ranks, p, max_len)


@pytest.mark.parametrize("name", ["cl100k", "o200k"])
def test_real_vocabulary_on_corpus_words(data_dir, shared_dir, name):
    tokens, ranks, v = real_vocab(data_dir, name)
    pieces: list[bytes] = []
    for text_file in ["en.txt", "zh.txt", "ja.txt"]:
        text = (shared_dir / "corpus" / text_file).read_text(encoding="utf-8")[:200_000]
        pieces += sorted({m.encode() for m in re.findall(r" ?[A-Za-z]+|[\u3040-\u30ff\u4e00-\u9fff]+", text)})
    want = [merge_loop(ranks, p) for p in pieces]
    assert v.encode_pieces(pieces) == want
    assert v.encode_pieces(pieces, utf8=True) == want
