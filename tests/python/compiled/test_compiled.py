"""Compiled files: written on first use, mapped afterwards, never trusted
blindly (every damaged, stale or foreign file is rebuilt or refused), safe
when several processes write at once, and the basis of pickling."""

from __future__ import annotations

import copy
import gzip
import json
import multiprocessing
import os
import pickle
import struct
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import pytest

from _fennimar import Tokenizer, _compiled_file_suffix
from tiny_encoding import make_encoding

testing = pytest.importorskip("_fennimar_testing", reason="needs the test-only module (make test-cpp)")

SPECIALS = [(b"<|endoftext|>", 1000), (b"<|pad|>", 1001)]
TEXTS = [
    "hello world, the quick brown fox jumps over the lazy dog",
    "encoding tokens with byte pair encoding 特 殊 中文字 héllo naïve café",
    "<|endoftext|>hello there<|pad|>",
    "",
    "  \n\t 123 4567 it's THE thing we do",
]

# Header fields of a compiled file (see src/compiled/compiled_format.h).
CHECKSUM_AT, MARKER_AT, VERSION_AT, COUNT_AT, ENTRIES_AT, ENTRY_SIZE = 8, 16, 20, 72, 80, 24
SOURCES_SECTION = 2
SCALARS_SECTION = 3
MEMO_BUCKET_BITS_SCALAR = 12  # the memo holds 2^this 8-byte buckets, 17 to 20
TOKEN_OFFSETS_SECTION = 6
TWO_BYTE_RANK_SECTION = 11
THREE_BYTE_GOES_ON_SECTION = 14  # a bitmap of 65536 bits
PIECE_CACHE_SEED_SECTION = 40
SEED_ENTRY_SIZE = 32  # two key words, length, count, two bytes of padding, three ranks


def compiled_file(directory: Path, name: str = "tiny") -> Path:
    return directory / f"{name}{_compiled_file_suffix}"


def encode_all(tok: Tokenizer) -> list[list[int]]:
    return [tok.encode(t, allowed_special="all") for t in TEXTS]


def uncompiled(directory: Path, name: str = "tiny") -> list[list[int]]:
    return testing.encode_uncompiled(name, str(directory), TEXTS)


def reseal(data: bytearray) -> bytes:
    """Recomputes the checksum, as someone crafting a file would."""
    struct.pack_into("<Q", data, CHECKSUM_AT, testing.xxh64(bytes(data[16:])))
    return bytes(data)


def sections(data: bytes) -> dict[int, tuple[int, int, int]]:
    count = struct.unpack_from("<I", data, COUNT_AT)[0]
    out = {}
    for i in range(count):
        sid, elem, offset, size = struct.unpack_from("<IIQQ", data, ENTRIES_AT + ENTRY_SIZE * i)
        out[sid] = (elem, offset, size)
    return out


@pytest.fixture
def tiny(tmp_path: Path) -> Path:
    make_encoding(tmp_path, specials=SPECIALS, nfc=True)
    return tmp_path


def test_first_use_writes_the_file_and_later_uses_map_it(tiny):
    want = uncompiled(tiny)
    first = Tokenizer("tiny", str(tiny))
    path = compiled_file(tiny)
    assert path.exists()
    stamp = path.stat().st_mtime_ns
    assert encode_all(first) == want
    second = Tokenizer("tiny", str(tiny))
    assert path.stat().st_mtime_ns == stamp, "a current compiled file was rewritten"
    assert encode_all(second) == want
    assert second.encode_single_token(b"hello") == first.encode_single_token(b"hello")
    assert [p.name for p in tiny.iterdir() if ".tmp." in p.name] == []


def _truncate_half(data: bytes, tiny: Path) -> bytes:
    return data[: len(data) // 2]


def _truncate_to_header(data: bytes, tiny: Path) -> bytes:
    return data[:40]


def _flip_a_bit(data: bytes, tiny: Path) -> bytes:
    out = bytearray(data)
    out[len(out) * 2 // 3] ^= 0x10
    return bytes(out)


def _wrong_version(data: bytes, tiny: Path) -> bytes:
    out = bytearray(data)
    struct.pack_into("<I", out, VERSION_AT, 999)
    return reseal(out)


def _wrong_byte_order(data: bytes, tiny: Path) -> bytes:
    out = bytearray(data)
    out[MARKER_AT : MARKER_AT + 4] = out[MARKER_AT : MARKER_AT + 4][::-1]
    return reseal(out)


def _section_out_of_bounds(data: bytes, tiny: Path) -> bytes:
    out = bytearray(data)
    struct.pack_into("<Q", out, ENTRIES_AT + 8, len(data) + 64)
    return reseal(out)


def _index_out_of_bounds(data: bytes, tiny: Path) -> bytes:
    out = bytearray(data)
    _, offset, _ = sections(data)[TOKEN_OFFSETS_SECTION]
    struct.pack_into("<I", out, offset + 4 * 5, 0xFFFFFF00)
    return reseal(out)


def _three_byte_bitmap_cut_short(data: bytes, tiny: Path) -> bytes:
    out = bytearray(data)
    count = struct.unpack_from("<I", out, COUNT_AT)[0]
    at = next(ENTRIES_AT + ENTRY_SIZE * i for i in range(count)
              if struct.unpack_from("<I", out, ENTRIES_AT + ENTRY_SIZE * i)[0] == THREE_BYTE_GOES_ON_SECTION)
    struct.pack_into("<Q", out, at + 16, 65536 // 8 - 8)
    return reseal(out)


def _memo_size(bits: int | None):
    """The memo's size scalar set to `bits`, or (None) to another valid size
    than its section holds."""
    def damage(data: bytes, tiny: Path) -> bytes:
        out = bytearray(data)
        _, offset, _ = sections(data)[SCALARS_SECTION]
        at = offset + 4 * MEMO_BUCKET_BITS_SCALAR
        now = struct.unpack_from("<I", out, at)[0]
        assert 17 <= now <= 20
        struct.pack_into("<I", out, at, bits if bits is not None else 17 if now != 17 else 18)
        return reseal(out)
    damage.__name__ = f"_memo_of_{bits or 'another'}_bucket_bits"
    return damage


def _damage_a_seeded_piece(data: bytes, field_at: int, fmt: str, value: int) -> bytes:
    out = bytearray(data)
    _, offset, size = sections(data)[PIECE_CACHE_SEED_SECTION]
    entry = next(e for e in range(offset, offset + size, SEED_ENTRY_SIZE) if out[e + 16] != 0)
    struct.pack_into(fmt, out, entry + field_at, value)
    return reseal(out)


def _seeded_piece_rank_out_of_range(data: bytes, tiny: Path) -> bytes:
    return _damage_a_seeded_piece(data, 20, "<I", 0xFFFFFF00)


def _seeded_piece_without_ranks(data: bytes, tiny: Path) -> bytes:
    return _damage_a_seeded_piece(data, 17, "<B", 0)  # a hit would emit nothing for its bytes


def _foreign_encoding(data: bytes, tiny: Path) -> bytes:
    other = tiny / "other"
    other.mkdir()
    make_encoding(other, name="tiny", merges=60)
    Tokenizer("tiny", str(other))
    return compiled_file(other).read_bytes()


def _another_encodings_file(data: bytes, tiny: Path) -> bytes:
    make_encoding(tiny, name="tiny2", merges=60)
    Tokenizer("tiny2", str(tiny))
    return compiled_file(tiny, "tiny2").read_bytes()


def _empty(data: bytes, tiny: Path) -> bytes:
    return b""


DAMAGE = [
    _truncate_half,
    _truncate_to_header,
    _flip_a_bit,
    _wrong_version,
    _wrong_byte_order,
    _section_out_of_bounds,
    _index_out_of_bounds,
    _three_byte_bitmap_cut_short,
    _memo_size(21),  # more than the bits of a bucket hold
    _memo_size(16),  # fewer
    _memo_size(None),  # a valid size, not the section's
    _seeded_piece_rank_out_of_range,
    _seeded_piece_without_ranks,
    _foreign_encoding,
    _another_encodings_file,
    _empty,
]


@pytest.mark.parametrize("damage", DAMAGE, ids=lambda f: f.__name__.strip("_"))
def test_a_damaged_file_is_rebuilt_never_used(tiny, damage):
    want = uncompiled(tiny)
    Tokenizer("tiny", str(tiny))
    path = compiled_file(tiny)
    good = path.read_bytes()
    path.write_bytes(damage(good, tiny))
    assert encode_all(Tokenizer("tiny", str(tiny))) == want
    rebuilt = path.read_bytes()
    assert len(rebuilt) == len(good) and sections(rebuilt) == sections(good)
    stamp = path.stat().st_mtime_ns
    assert encode_all(Tokenizer("tiny", str(tiny))) == want
    assert path.stat().st_mtime_ns == stamp, "the rebuilt file was not accepted"


def test_replaced_sources_make_the_file_stale(tiny):
    Tokenizer("tiny", str(tiny))
    make_encoding(tiny, specials=SPECIALS, nfc=True, merges=80)  # a different vocabulary
    want = uncompiled(tiny)
    assert encode_all(Tokenizer("tiny", str(tiny))) == want


def recorded_sources(data: bytes) -> dict[str, tuple[int, int]]:
    """The compiled file's record of its data files: name -> (size, mtime_ns)."""
    _, offset, _ = sections(data)[SOURCES_SECTION]
    count = struct.unpack_from("<I", data, offset)[0]
    at, out = offset + 4, {}
    for _ in range(count):
        n = struct.unpack_from("<I", data, at)[0]
        name = data[at + 4 : at + 4 + n].decode()
        size, mtime = struct.unpack_from("<Qq", data, at + 5 + n)
        out[name] = (size, mtime)
        at += 4 + n + 1 + 32 + 32  # size, mtime, inode and ctime, then the SHA-256
    return out


def test_touched_or_copied_sources_renew_the_record_once(tiny):
    """Same contents under another time (a touch, a copy of the data
    directory): the file is still current, and its record is renewed once so
    that later processes compare times instead of hashing the data again."""
    first = Tokenizer("tiny", str(tiny))
    want = encode_all(first)
    path = compiled_file(tiny)
    vocab = tiny / "tiny.vocab"
    os.utime(vocab, ns=(vocab.stat().st_atime_ns, vocab.stat().st_mtime_ns - 10**9))
    renewed = Tokenizer("tiny", str(tiny))
    assert encode_all(renewed) == want
    assert pickle.dumps(renewed) == pickle.dumps(first), "the tables' digest changed"
    data = path.read_bytes()
    assert recorded_sources(data)["tiny.vocab"] == (vocab.stat().st_size, vocab.stat().st_mtime_ns)
    stamp = path.stat().st_mtime_ns
    assert encode_all(Tokenizer("tiny", str(tiny))) == want
    assert path.stat().st_mtime_ns == stamp, "a renewed record was renewed again"
    assert [p.name for p in tiny.iterdir() if ".tmp." in p.name] == []
    # The renewed record still tells other contents apart.
    make_encoding(tiny, specials=SPECIALS, nfc=True, merges=80)
    assert encode_all(Tokenizer("tiny", str(tiny))) == uncompiled(tiny) != want


def _same_size_other_vocabulary(vocab: Path) -> bytes:
    """The vocabulary with the ranks of two tokens of equal length swapped:
    the same size, other ids."""
    data = bytearray(vocab.read_bytes())
    at, records = 4, []
    while at < len(data):
        n = struct.unpack_from("<H", data, at)[0]
        records.append((at, n))
        at += 2 + n + 4
    (a, n), (b, _) = next((x, y) for x in records for y in records if x[1] == y[1] > 2 and x[0] < y[0])
    data[a + 2 : a + 2 + n], data[b + 2 : b + 2 + n] = data[b + 2 : b + 2 + n], data[a + 2 : a + 2 + n]
    return bytes(data)


def _rewrite_in_place(vocab: Path, data: bytes) -> None:
    with open(vocab, "r+b") as f:
        f.write(data)


def _replace_by_rename(vocab: Path, data: bytes) -> None:
    other = vocab.with_name("replacement")
    other.write_bytes(data)
    os.replace(other, vocab)


@pytest.mark.parametrize("replace", [_rewrite_in_place, _replace_by_rename], ids=lambda f: f.__name__.strip("_"))
def test_a_same_size_vocabulary_with_the_old_time_is_seen(tiny, replace):
    """Size and modification time alone do not tell the files apart (touch -r
    sets the old time back); the inode and change time do."""
    first = Tokenizer("tiny", str(tiny))
    vocab = tiny / "tiny.vocab"
    before = vocab.stat()
    replace(vocab, _same_size_other_vocabulary(vocab))
    os.utime(vocab, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert (vocab.stat().st_size, vocab.stat().st_mtime_ns) == (before.st_size, before.st_mtime_ns)
    want = uncompiled(tiny)
    assert want != encode_all(first)
    assert encode_all(Tokenizer("tiny", str(tiny))) == want


def test_a_fifo_in_place_of_the_file_is_replaced_never_waited_on(tiny):
    want = uncompiled(tiny)
    path = compiled_file(tiny)
    os.mkfifo(path)
    # In a child process: opening a FIFO for reading would wait for a writer forever.
    code = f"from _fennimar import Tokenizer; print(Tokenizer('tiny', {str(tiny)!r}).encode_ordinary({TEXTS[1]!r}))"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == testing.encode_uncompiled("tiny", str(tiny), [TEXTS[1]])[0]
    assert path.is_file() and not path.is_fifo()
    assert encode_all(Tokenizer("tiny", str(tiny))) == want


def test_temporaries_of_killed_builders_are_removed(tiny):
    """A builder killed before its rename leaves "tiny@....fmc.tmp.*"; the next
    one to write removes those no running writer holds."""
    compiled = compiled_file(tiny).name
    held = tiny / f"{compiled}.tmp.1.1.0"
    held.write_bytes(b"being written")
    locker = subprocess.Popen(
        [sys.executable, "-c",
         f"import fcntl, sys; f = open({str(held)!r}, 'rb'); fcntl.flock(f, fcntl.LOCK_EX); print(); sys.stdin.read()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        locker.stdout.readline()  # the lock is held
        abandoned = [tiny / f"{compiled}.tmp.999999.5.0", tiny / f"{compiled}.tmp.{os.getpid()}.7.1"]
        for p in abandoned:
            p.write_bytes(b"x" * 4096)
        other = tiny / f"other{_compiled_file_suffix}.tmp.999999.5.0"
        other.write_bytes(b"not ours")
        Tokenizer("tiny", str(tiny))
        assert not any(p.exists() for p in abandoned)
        assert held.exists() and other.exists()
    finally:
        locker.communicate(b"")


def _long_token_everywhere(data: bytes, rank: int) -> bytes:
    """Every two-byte lookup answers `rank`, a token longer than most pieces."""
    out = bytearray(data)
    _, offset, size = sections(data)[TWO_BYTE_RANK_SECTION]
    struct.pack_into(f"<{size // 4}I", out, offset, *([rank] * (size // 4)))
    return reseal(out)


def test_lookups_answering_too_long_tokens_stay_inside_the_text(tiny):
    """A crafted file whose lookups answer tokens longer than the bytes they
    were given passes every check at load. Offsets, chunks and truncation
    walk the text by token lengths: they must stay inside it, and not take
    time quadratic in the text."""
    tokens = make_encoding(tiny, specials=SPECIALS)
    longest = max(range(len(tokens)), key=lambda r: len(tokens[r]))
    assert len(tokens[longest]) > len(" zqxj")
    Tokenizer("tiny", str(tiny))
    path = compiled_file(tiny)
    crafted = _long_token_everywhere(path.read_bytes(), longest)
    path.write_bytes(crafted)
    tok = Tokenizer("tiny", str(tiny))
    assert path.read_bytes() == crafted, "the crafted file was refused: this test no longer tests anything"
    text = "é" + " zqxj" * 20000
    ids, offsets = tok.encode_with_offsets(text)
    assert ids == tok.encode(text)
    assert len(tok.decode_bytes(ids)) == len(text.encode())
    assert offsets == sorted(offsets) and offsets[-1] < len(text)
    spans = tok.chunk(text, 7)
    assert spans[0][0] == 0 and spans[-1][1] == len(text)
    assert all(e == s2 for (_, e), (s2, _) in zip(spans, spans[1:]))
    for budget in (1, 7, 10**4):
        cut = tok.truncate(text, budget)
        assert text.startswith(cut) and tok.count(cut) <= budget


def test_a_damaged_file_that_cannot_be_rebuilt_is_refused(tiny):
    Tokenizer("tiny", str(tiny))
    path = compiled_file(tiny)
    path.write_bytes(_flip_a_bit(path.read_bytes(), tiny))
    (tiny / "tiny.vocab").unlink()
    with pytest.raises(RuntimeError, match=r"fennimar: .*tiny@.*\.fmc.*checksum"):
        Tokenizer("tiny", str(tiny))


def test_an_unwritable_place_is_no_error(tiny):
    want = uncompiled(tiny)
    compiled_file(tiny).mkdir()  # rename onto a directory fails, as in a read-only or full directory
    assert encode_all(Tokenizer("tiny", str(tiny))) == want
    assert [p.name for p in tiny.iterdir() if ".tmp." in p.name] == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into read-only directories")
def test_a_read_only_directory_is_no_error(tiny):
    want = uncompiled(tiny)
    tiny.chmod(0o555)
    try:
        assert encode_all(Tokenizer("tiny", str(tiny))) == want
        assert not compiled_file(tiny).exists()
    finally:
        tiny.chmod(0o755)


def _open_and_encode(directory: str) -> list[list[int]]:
    return encode_all(Tokenizer("tiny", directory))


def test_processes_racing_to_write_all_end_well(tiny):
    want = uncompiled(tiny)
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(4) as pool:
        results = pool.map(_open_and_encode, [str(tiny)] * 8)
    assert all(r == want for r in results)
    path = compiled_file(tiny)
    stamp = path.stat().st_mtime_ns
    assert encode_all(Tokenizer("tiny", str(tiny))) == want
    assert path.stat().st_mtime_ns == stamp
    assert [p.name for p in tiny.iterdir() if ".tmp." in p.name] == []


def _encode_with(tok: Tokenizer) -> list[list[int]]:
    return encode_all(tok)


def test_pickle_is_small_and_copies_are_equivalent(tiny):
    tok = Tokenizer("tiny", str(tiny))
    data = pickle.dumps(tok)
    assert len(data) < 512
    want = encode_all(tok)
    for other in (pickle.loads(data), copy.copy(tok), copy.deepcopy(tok)):
        assert other.name == tok.name
        assert encode_all(other) == want


@pytest.mark.parametrize("method", ["spawn", "fork", "executor"])
def test_pickled_tokenizers_give_identical_ids_in_other_processes(tiny, method):
    tok = Tokenizer("tiny", str(tiny))
    want = encode_all(tok)
    if method == "executor":
        with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as ex:
            results = list(ex.map(_encode_with, [tok] * 3))
    else:
        with multiprocessing.get_context(method).Pool(2) as pool:
            results = pool.map(_encode_with, [tok] * 3)
    assert results == [want] * 3


def _unpickle_tokenizer(state):
    """What unpickling does with a Tokenizer's state."""
    tok = Tokenizer.__new__(Tokenizer)
    tok.__setstate__(state)
    return tok


class _ForgedPickle:
    """Pickles as a Tokenizer with the given state."""

    def __init__(self, state):
        self.state = state

    def __reduce__(self):
        return (_unpickle_tokenizer, (self.state,))


@pytest.mark.parametrize(
    "forge,message",
    [
        (lambda name, d, digest: (name, d, -1), r"digest must be in \[0, 2\*\*64\)"),
        (lambda name, d, digest: (name, d, 2**64), r"digest must be in \[0, 2\*\*64\)"),
        (lambda name, d, digest: (name, d, str(digest)), "digest must be an int"),
        (lambda name, d, digest: (name, d + "\0/elsewhere", digest), "NUL"),
        (lambda name, d, digest: (name.encode(), d, digest), "must be str"),
        (lambda name, d, digest: (name, d), "3 fields"),
    ],
    ids=["negative digest", "digest beyond 64 bits", "digest not an int", "NUL in the directory",
         "name not a str", "too few fields"],
)
def test_a_forged_pickle_is_refused_with_what_is_wrong(tiny, forge, message):
    name, directory, digest = Tokenizer("tiny", str(tiny)).__getstate__()
    data = pickle.dumps(_ForgedPickle(forge(name, directory, digest)))
    with pytest.raises(RuntimeError, match="^fennimar: not a pickled Tokenizer .*" + message):
        pickle.loads(data)


def test_a_data_directory_holding_a_nul_is_refused(tiny):
    with pytest.raises(ValueError, match="NUL"):
        Tokenizer("tiny", str(tiny) + "\0ignored")


def test_unpickling_against_other_tables_is_refused(tiny):
    data = pickle.dumps(Tokenizer("tiny", str(tiny)))
    make_encoding(tiny, specials=SPECIALS, nfc=True, merges=80)
    with pytest.raises(RuntimeError, match="different tables"):
        pickle.loads(data)


GOLDEN_ENCODINGS = ["cl100k_base", "o200k_base", "llama3", "qwen3", "tekken_nemo"]


@pytest.mark.parametrize("name", GOLDEN_ENCODINGS)
def test_compiled_and_uncompiled_agree_on_the_golden_texts(name, data_dir, shared_dir):
    golden = shared_dir / "golden" / f"{name}.multi.jsonl.gz"
    if not golden.exists():
        pytest.skip(f"no golden file {golden.name}")
    try:
        tok = Tokenizer(name, str(data_dir))
    except RuntimeError as e:
        pytest.skip(f"{name} is not in the data directory: {e}")
    texts = [json.loads(line)["text"] for line in (shared_dir / "corpus" / "multi.jsonl").read_text("utf-8").split("\n") if line]
    with gzip.open(golden, "rt", encoding="utf-8") as f:
        rows = [json.loads(line) for line in f]
    subset = [texts[row["i"]] for row in rows]
    want = testing.encode_uncompiled(name, str(data_dir), subset)
    got = [tok.encode(t, allowed_special="all") for t in subset]
    assert got == want
    assert [tok.encode_ordinary(t) for t in subset] == [row["ids"] for row in rows]



def test_import_writes_the_compiled_file(tmp_path):
    import base64
    import shutil

    from fennimar import import_tokenizer
    from tiny_encoding import TABLES

    tokens = [bytes([b]) for b in range(256)] + [b"th", b"the"]
    src = tmp_path / "small.tiktoken"
    src.write_bytes(b"".join(base64.b64encode(t) + b" %d\n" % r for r, t in enumerate(tokens)))
    out = tmp_path / "data"
    out.mkdir()
    shutil.copy(TABLES / "uniclass.bin", out / "uniclass.bin")
    import_tokenizer(src, "small", data_dir=out, scanner="cl100k")
    path = compiled_file(out, "small")
    assert path.exists()
    stamp = path.stat().st_mtime_ns
    assert Tokenizer("small", str(out)).encode("the thing") == [257, 32, 256, 105, 110, 103]
    assert path.stat().st_mtime_ns == stamp
