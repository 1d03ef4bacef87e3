"""The writers of ".vocab", ".special" and ".enc" files, read back by an independent reader."""

from __future__ import annotations

import struct

import pytest

from fennimar import writers


# A reader written from the file formats alone, sharing nothing with the writers.
def read_vocab(data: bytes) -> dict[int, bytes]:
    (n,) = struct.unpack_from("<I", data)
    pos, out = 4, {}
    for _ in range(n):
        (length,) = struct.unpack_from("<H", data, pos)
        token = data[pos + 2 : pos + 2 + length]
        (rank,) = struct.unpack_from("<I", data, pos + 2 + length)
        assert rank not in out
        out[rank] = token
        pos += 2 + length + 4
    assert pos == len(data), "trailing bytes"
    return out


def read_special(data: bytes) -> list[tuple[bytes, int]]:
    (n,) = struct.unpack_from("<I", data)
    pos, out = 4, []
    for _ in range(n):
        token_id, length = struct.unpack_from("<IH", data, pos)
        out.append((data[pos + 6 : pos + 6 + length], token_id))
        pos += 6 + length
    assert pos == len(data)
    return out


def test_vocab_round_trip_keeps_every_byte_value_and_rank():
    tokens = [bytes([b]) for b in range(256)] + [b"ab", b"\x00\xff", b"x" * 255]
    data = writers.encode_vocab(tokens)
    assert read_vocab(data) == dict(enumerate(tokens))
    assert writers.decode_vocab(data) == tokens


def test_vocab_layout_is_little_endian_count_length_bytes_rank():
    assert writers.encode_vocab([b"a", b"bc"]) == (
        b"\x02\x00\x00\x00" + b"\x01\x00" + b"a" + b"\x00\x00\x00\x00" + b"\x02\x00" + b"bc" + b"\x01\x00\x00\x00"
    )


def test_vocab_of_the_largest_size_is_accepted():
    tokens = [struct.pack("<I", i) for i in range(writers.MAX_VOCAB_TOKENS)]
    assert len(writers.decode_vocab(writers.encode_vocab(tokens))) == 262144


@pytest.mark.parametrize(
    "tokens, message",
    [
        ([], "1 to 262144 tokens, not 0"),
        ([b"a"] * 262145, "not 262145"),
        ([b"a", b""], "rank 1 is 0 bytes long"),
        ([b"x" * 256], "rank 0 is 256 bytes long"),
    ],
)
def test_vocab_limits(tokens, message):
    with pytest.raises(ValueError, match=message):
        writers.encode_vocab(tokens)


def test_special_round_trip_in_given_order():
    specials = [("<|endoftext|>", 100257), (b"\xff\x00", 7), ("x" * 64, 0xFFFFFFFF), ("<|endoftext|>", 3)]
    data = writers.encode_special(specials)
    expected = [(t.encode() if isinstance(t, str) else t, i) for t, i in specials]
    assert read_special(data) == expected
    assert writers.decode_special(data) == expected
    assert writers.encode_special([]) == b"\x00\x00\x00\x00"


@pytest.mark.parametrize(
    "specials, message",
    [
        ([("", 1)], "0 bytes long"),
        ([("x" * 65, 1)], "65 bytes long"),
        ([("a", -1)], "outside"),
        ([("a", 1 << 32)], "outside"),
        ([(f"t{i}", i) for i in range(4097)], "4097 special tokens"),
    ],
)
def test_special_limits(specials, message):
    with pytest.raises(ValueError, match=message):
        writers.encode_special(specials)


def test_definition_file_lines():
    text = writers.encode_definition("tekken", False, 1000, comment="imported from x.json").decode()
    assert text == "# imported from x.json\nscanner=tekken\nnfc=0\nid_offset=1000\n"
    assert writers.encode_definition("qwen", True, 0).decode() == "scanner=qwen\nnfc=1\nid_offset=0\n"


def test_definition_comment_lines_stay_short():
    # The module reads lines in 255-byte pieces: a longer comment would fail.
    text = writers.encode_definition("cl100k", False, 0, comment="é" * 400 + "\nsecond")
    assert all(len(line) <= 255 and line.startswith(b"#") for line in text.splitlines()[:2])


@pytest.mark.parametrize("scanner, offset", [("gpt3", 0), ("CL100K", 0), ("cl100k", -1), ("cl100k", 1 << 32)])
def test_definition_refuses_what_the_module_would_not_load(scanner, offset):
    with pytest.raises(ValueError):
        writers.encode_definition(scanner, False, offset)


def test_staged_files_put_everything_in_place_at_the_end(tmp_path):
    with writers.staged_files(tmp_path) as stage:
        stage.add("a.vocab", b"1")
        stage.add("a.enc", b"2")
        assert not (tmp_path / "a.vocab").exists()  # nothing visible before the end
    assert (tmp_path / "a.vocab").read_bytes() == b"1"
    assert (tmp_path / "a.enc").read_bytes() == b"2"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.enc", "a.vocab"]
    assert (tmp_path / "a.enc").stat().st_mode & 0o777 == 0o644


def test_staged_files_failure_leaves_old_files_and_no_temporaries(tmp_path):
    (tmp_path / "a.vocab").write_bytes(b"old")
    with pytest.raises(RuntimeError, match="disk full"):
        with writers.staged_files(tmp_path) as stage:
            stage.add("a.vocab", b"new")
            stage.add("a.special", b"new")
            raise RuntimeError("disk full")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.vocab"]
    assert (tmp_path / "a.vocab").read_bytes() == b"old"


def test_write_helpers_replace_the_target(tmp_path):
    writers.write_vocab(tmp_path / "v.vocab", [b"a"])
    writers.write_vocab(tmp_path / "v.vocab", [b"b", b"c"])
    writers.write_special(tmp_path / "v.special", [("<s>", 5)])
    writers.write_definition(tmp_path / "v.enc", "o200k", False, 0)
    assert read_vocab((tmp_path / "v.vocab").read_bytes()) == {0: b"b", 1: b"c"}
    assert read_special((tmp_path / "v.special").read_bytes()) == [(b"<s>", 5)]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["v.enc", "v.special", "v.vocab"]
