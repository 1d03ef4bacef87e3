"""Importing rank files, tokenizer.json and tekken json as defined encodings.

Small fixtures written by the tests show each rule; the real NeMo and
Mistral files (from the data set-up's download cache) show the whole path.
"""

from __future__ import annotations

import base64
import json
import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from fennimar import sources, writers
from fennimar.importer import ImportRefused, import_tokenizer
from fennimar.sources import patterns, tokenizer_json
from repo_paths import REPO
from tokenizer_sources import BYTES, TEKKEN, TOKENS, hf_doc, rank_file, tekken_doc, unicode_of


CL100K = patterns.KNOWN_PATTERNS["cl100k"][0]


def write_json(path: Path, doc: dict) -> Path:
    path.write_text(json.dumps(doc), encoding="utf-8")
    return path


# An independent reader of what the importer wrote.
def read_encoding(directory: Path, name: str):
    data = (directory / f"{name}.vocab").read_bytes()
    (n,) = struct.unpack_from("<I", data)
    pos, tokens = 4, {}
    for _ in range(n):
        (length,) = struct.unpack_from("<H", data, pos)
        (rank,) = struct.unpack_from("<I", data, pos + 2 + length)
        tokens[rank] = data[pos + 2 : pos + 2 + length]
        pos += 6 + length
    special = (directory / f"{name}.special").read_bytes()
    (count,) = struct.unpack_from("<I", special)
    pos, specials = 4, []
    for _ in range(count):
        token_id, length = struct.unpack_from("<IH", special, pos)
        specials.append((special[pos + 6 : pos + 6 + length].decode(), token_id))
        pos += 6 + length
    definition = {}
    for line in (directory / f"{name}.enc").read_text().splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.partition("=")
            definition[key] = value
    return [tokens[r] for r in range(n)], specials, definition


# ---------------------------------------------------------------- the three formats


def test_rank_file_with_caller_scanner_and_specials(tmp_path):
    src = tmp_path / "small.tiktoken"
    src.write_bytes(rank_file(order=reversed(range(len(TOKENS)))))  # any line order
    out = tmp_path / "data"
    v = import_tokenizer(src, "small", data_dir=out, scanner="cl100k", special_tokens={"<|endoftext|>": 300, "<|x|>": 260})
    tokens, specials, definition = read_encoding(out, "small")
    assert tokens == TOKENS
    assert specials == [("<|endoftext|>", 300), ("<|x|>", 260)]
    assert definition == {"scanner": "cl100k", "nfc": "0", "id_offset": "0"}
    assert v.n_vocab == 301
    # What a REPL prints is a summary, never the tokens (megabytes for a real vocabulary).
    assert repr(v) == (f"ImportedVocabulary(tiktoken: {len(TOKENS)} tokens, 2 special tokens, scanner 'cl100k', "
                       f"nfc False, id_offset 0, n_vocab 301, 0 notes)")


def test_rank_file_scanner_from_a_known_pattern_and_offset_and_nfc(tmp_path):
    src = tmp_path / "r.tiktoken"
    src.write_bytes(rank_file())
    import_tokenizer(src, "r", data_dir=tmp_path, pattern=patterns.KNOWN_PATTERNS["llama3"][1], id_offset=10, nfc=True)
    _, specials, definition = read_encoding(tmp_path, "r")
    assert definition == {"scanner": "llama3", "nfc": "1", "id_offset": "10"}
    assert specials == []


def test_tokenizer_json_with_specials_below_the_base_ids(tmp_path):
    # As in Mistral's NeMo file: ids 0..2 are specials, the base starts at 3.
    src = write_json(tmp_path / "tokenizer.json", hf_doc(offset=3, normalizer={"type": "NFC"}))
    v = import_tokenizer(src, "hf", data_dir=tmp_path)
    tokens, specials, definition = read_encoding(tmp_path, "hf")
    assert tokens == TOKENS
    assert specials == [("<S0>", 0), ("<S1>", 1), ("<S2>", 2)]
    assert definition == {"scanner": "qwen", "nfc": "1", "id_offset": "3"}
    assert (v.id_offset, v.n_vocab) == (3, 263)


def test_tokenizer_json_with_specials_above_the_base_ids(tmp_path):
    added = [{"id": 260, "content": "<|endoftext|>"}, {"id": 261, "content": "<think>", "special": False}]
    src = write_json(tmp_path / "t.json", hf_doc(offset=0, added=added, pattern=CL100K))
    v = import_tokenizer(src, "up", data_dir=tmp_path)
    assert (v.scanner, v.nfc, v.id_offset, v.n_vocab) == ("cl100k", False, 0, 262)
    assert read_encoding(tmp_path, "up")[1] == [("<|endoftext|>", 260), ("<think>", 261)]


def test_tokenizer_json_merges_as_pairs_and_caller_specials_replace_the_file(tmp_path):
    doc = hf_doc(offset=0, added=[{"id": 260, "content": "<old>"}])
    doc["model"]["merges"] = [s.split(" ") for s in doc["model"]["merges"]]
    src = write_json(tmp_path / "t.json", doc)
    import_tokenizer(src, "pairs", data_dir=tmp_path, special_tokens=[("<new>", 260)])
    assert read_encoding(tmp_path, "pairs")[1] == [("<new>", 260)]


def test_tekken_json_truncated_to_the_model_vocabulary(tmp_path):
    # The file lists more ranks than the model uses: vocab size 5 + 258.
    src = write_json(tmp_path / "tekken.json", tekken_doc(n_special=5, vocab_size=5 + 258))
    v = import_tokenizer(src, "tk", data_dir=tmp_path)
    tokens, specials, definition = read_encoding(tmp_path, "tk")
    assert tokens == TOKENS[:258]
    assert specials == [(f"<T{i}>", i) for i in range(5)]
    assert definition == {"scanner": "tekken", "nfc": "0", "id_offset": "5"}
    assert v.n_vocab == 263


def test_tekken_json_without_special_list(tmp_path):
    src = write_json(tmp_path / "tekken.json", tekken_doc(n_special=1000, specials=False))
    v = import_tokenizer(src, "tk", data_dir=tmp_path)
    assert (v.id_offset, v.specials, v.n_vocab) == (1000, [], 1000 + len(TOKENS))


def test_byte_level_alphabet_is_the_well_known_one():
    alphabet = tokenizer_json.byte_level_alphabet()
    assert sorted(alphabet.values()) == list(range(256))
    known = {"Ā": 0x00, "Ċ": 0x0A, "Ġ": 0x20, "!": 0x21, "~": 0x7E, "ġ": 0x7F, "ł": 0xA0,
             "¡": 0xA1, "¬": 0xAC, "Ń": 0xAD, "®": 0xAE, "ÿ": 0xFF}
    assert {c: alphabet[c] for c in known} == known
    assert max(map(ord, alphabet)) == 0x143  # 68 shifted bytes: U+0100..U+0143


@pytest.mark.parametrize("scanner, spellings", sorted(patterns.KNOWN_PATTERNS.items()))
def test_every_known_pattern_selects_its_scanner(scanner, spellings):
    for pattern in spellings:
        assert patterns.scanner_for_pattern(pattern) == scanner
    # Near misses are unknown: one character changed, or surrounding space.
    assert patterns.scanner_for_pattern(spellings[0] + " ") is None
    assert patterns.scanner_for_pattern(spellings[0].replace(r"\s+", r"\s*", 1)) is None


def test_patterns_of_the_reference_rules_are_known():
    rules = {
        "cl100k": r"'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s+$|\s*[\r\n]|\s+(?!\S)|\s",
        "llama3": r"'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
        "qwen": r"'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
        "o200k": r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+",
        "tekken": r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+",
        "gpt2": r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+",
        # The older spelling of the cl100k rule is the llama3 scanner's.
        "llama3 ": r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    }
    for scanner, pattern in rules.items():
        assert patterns.scanner_for_pattern(pattern) == scanner.strip()


@pytest.mark.parametrize(
    "spellings", [patterns.KNOWN_PATTERNS[s] for s in ("cl100k", "llama3", "qwen", "gpt2")]
)
def test_spellings_of_one_rule_split_texts_alike(spellings):
    # The accepted spellings of one scanner must be the same rule.
    regex = pytest.importorskip("regex")
    texts = ["I'm here, they'LL go; it's 12345 ok!!\n\n  end  ", "Don'T  'S\r\n\tx 1 22 333 4444", "a\u00a0b   \n c ", "  "]
    for text in texts:
        splits = {tuple(regex.findall(p, text)) for p in spellings}
        assert len(splits) == 1, text


# ---------------------------------------------------------------- refusals


def refusal_cases(tmp_path: Path):
    big = [struct.pack(">I", i) for i in range(262145)]
    gap = rank_file() + base64.b64encode(b"zz") + b" %d\n" % (len(TOKENS) + 1)
    bad_merge_order = hf_doc(merges=[" ".join(map(unicode_of, m)) for m in ((b"ab", b"c"), (b"a", b"b"), (b" ", b"a"), (b" a", b"b"))])
    unreachable = hf_doc(merges=[" ".join(map(unicode_of, m)) for m in ((b"a", b"b"), (b" ", b"a"), (b" a", b"b"))])
    wrong_parts = hf_doc(merges=["a b", "a zz"])
    not_byte_level = hf_doc()
    not_byte_level["model"]["vocab"]["日本"] = 999
    word_piece = hf_doc()
    word_piece["model"]["type"] = "WordPiece"
    no_byte_level = hf_doc()
    no_byte_level["pre_tokenizer"]["pretokenizers"].pop()
    gpt2 = hf_doc()
    gpt2["pre_tokenizer"] = {"type": "ByteLevel", "add_prefix_space": False, "use_regex": True}
    lowercase = hf_doc(normalizer={"type": "Lowercase"})
    return [
        # (what, source bytes or doc, import keyword arguments, words the message must hold)
        ("unknown pattern", hf_doc(pattern=r"\w+|\s+"), {}, ["unknown pre-tokenization pattern", r"\\w+|\\s+"]),
        ("unknown tekken pattern", tekken_doc(pattern=r"\p{L}+"), {}, ["unknown pre-tokenization pattern"]),
        ("GPT-2 byte-level pattern", gpt2, {}, ["unknown pre-tokenization", "ByteLevel"]),
        ("not BPE", word_piece, {}, ["'WordPiece'", "not a byte-level BPE"]),
        ("no ByteLevel step", no_byte_level, {}, ["not a byte-level BPE"]),
        ("token outside the byte alphabet", not_byte_level, {}, ["not a byte-level vocabulary", "U+65E5"]),
        ("normalizer other than NFC", lowercase, {}, ["unsupported normalizer", "Lowercase"]),
        ("merge order against the ranks", bad_merge_order, {}, ["merge order disagrees with the ranks"]),
        ("token no merge builds", unreachable, {}, ["not the result of any merge", "'abc'"]),
        ("merge of unknown tokens", wrong_parts, {}, ["not in the vocabulary", "'zz'"]),
        ("too many tokens", rank_file(big), {"scanner": "o200k"}, ["262145 base tokens", "262144"]),
        ("token over 255 bytes", rank_file(TOKENS + [b"x" * 256]), {"scanner": "o200k"}, ["256 bytes long"]),
        ("gap in the ranks", gap, {"scanner": "o200k"}, ["not contiguous", f"rank {len(TOKENS)} is missing"]),
        ("gap in the ids", hf_doc(tokens=TOKENS, offset=0, added=[{"id": 100, "content": "<mid>"}]), {}, ["not contiguous", "id 100 is missing"]),
        ("rank twice", rank_file() + rank_file([b"q"]), {"scanner": "o200k"}, ["rank 0 appears twice"]),
        ("same bytes twice", rank_file(TOKENS + [b"ab"]), {"scanner": "o200k"}, ["two ranks, 256 and 260"]),
        ("missing byte values", rank_file(BYTES[1:]), {"scanner": "o200k"}, ["not a byte-level vocabulary", "0x00"]),
        ("rank file without scanner", rank_file(), {}, ["give the scanner"]),
        ("bad base64", b"!!! 0\n", {"scanner": "o200k"}, ["bad base64"]),
        ("line not token rank", b"YQ== 0 extra\n", {"scanner": "o200k"}, ["line 1 is not"]),
        ("scanner against the file's pattern", hf_doc(), {"scanner": "cl100k"}, ["qwen scanner's rule, not cl100k"]),
        ("unknown scanner name", rank_file(), {"scanner": "gpt3"}, ["unknown scanner 'gpt3'"]),
        ("special inside the base ids", rank_file(), {"scanner": "o200k", "special_tokens": {"<s>": 5}}, ["inside the base ids 0..259"]),
        ("special too long", rank_file(), {"scanner": "o200k", "special_tokens": {"x" * 65: 900}}, ["65 bytes long"]),
        ("special id twice", rank_file(), {"scanner": "o200k", "special_tokens": [("<a>", 900), ("<b>", 900)]}, ["id 900 is given to two"]),
        ("special text twice", rank_file(), {"scanner": "o200k", "special_tokens": [("<a>", 900), ("<a>", 901)]}, ["given twice"]),
        ("offset against the file", hf_doc(offset=3), {"id_offset": 0}, ["start at 3, not at 0"]),
        ("nfc against the file", hf_doc(), {"nfc": True}, ["nfc=0, not nfc=1"]),
        ("JSON of another kind", {"hello": 1}, {}, ["neither a tokenizer.json"]),
    ]


def test_refusals_name_what_was_found_and_write_nothing(tmp_path):
    for what, source, kwargs, words in refusal_cases(tmp_path):
        src = tmp_path / "source"
        src.write_bytes(source if isinstance(source, bytes) else json.dumps(source).encode())
        out = tmp_path / f"out-{len(what)}-{what[:10].replace(' ', '_')}"
        with pytest.raises(ImportRefused) as info:
            import_tokenizer(src, "refused", data_dir=out, **kwargs)
        message = str(info.value)
        assert message.startswith(f"fennimar: cannot import {src}: "), (what, message)
        for word in words:
            assert word in message, (what, word, message)
        assert not out.exists() or not any(out.iterdir()), what


def test_oversized_sources_are_refused_before_they_are_read_in_full(tmp_path, monkeypatch):
    over = 262145
    letters = [base64.b64encode(struct.pack(">I", i)) for i in range(over)]
    # Past the limit come lines that would be refused for another reason, if
    # the reader went on to read them.
    rank_lines = b"".join(t + b" %d\n" % r for r, t in enumerate(letters)) + b"!!! not base64\n" * 1000
    hf = hf_doc(offset=0, added=[])
    hf["model"]["vocab"].update({f"t{i}": 300 + i for i in range(over)})
    hf["model"]["vocab"]["日本"] = 10**6  # not byte-level, never decoded
    tekken = tekken_doc(vocab_size=over + 10, n_special=5)
    tekken["vocab"] += [{"rank": len(TOKENS) + i, "token_bytes": "!!!"} for i in range(over)]
    cases = [
        ("rank file", rank_lines, {"scanner": "o200k"}),
        ("tokenizer.json", json.dumps(hf).encode(), {}),
        ("tekken", json.dumps(tekken).encode(), {}),
    ]
    for _what, source, kwargs in cases:
        src = tmp_path / "big"
        src.write_bytes(source)
        with pytest.raises(ImportRefused, match=r"26\d{4} base tokens or more; at most 262144"):
            import_tokenizer(src, "big", data_dir=tmp_path / "out", **kwargs)
    # A file too large for any source is refused by its size alone.
    monkeypatch.setattr(sources, "MAX_SOURCE_BYTES", 1000)
    src.write_bytes(rank_file())
    with pytest.raises(ImportRefused, match=r"\d+ bytes is larger than any tokenizer file"):
        import_tokenizer(src, "big", data_dir=tmp_path / "out", scanner="o200k")
    assert not (tmp_path / "out").exists()


def test_a_vocabulary_the_module_cannot_load_is_refused_and_nothing_written(tmp_path):
    import random

    rng = random.Random(7)
    long_tokens = {bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz", k=40)) for _ in range(120000)}
    src = tmp_path / "r.tiktoken"
    src.write_bytes(rank_file(BYTES + sorted(long_tokens)))
    out = tmp_path / "out"
    with pytest.raises(ImportRefused, match=f"the module cannot load it: trie too large .*: {out / 'wide.vocab'}$"):
        import_tokenizer(src, "wide", data_dir=out, scanner="cl100k")
    assert list(out.iterdir()) == []


def test_missing_source_is_refused(tmp_path):
    with pytest.raises(ImportRefused, match="cannot read it"):
        import_tokenizer(tmp_path / "absent.json", "x", data_dir=tmp_path)


# ---------------------------------------------------------------- names and overwriting


@pytest.mark.parametrize(
    "name",
    ["", ".hidden", "a/b", "a\\b", "a\0b", "..", "-x", "+x", "a b", "naïve", "x" * 101,
     "cl100k_base", "o200k_base", "o200k_harmony", "llama3", "llama4", "qwen3", "qwen2.5", "qwen"],
)
def test_unsafe_or_builtin_names_are_refused(tmp_path, name):
    src = tmp_path / "r.tiktoken"
    src.write_bytes(rank_file())
    with pytest.raises(ImportRefused, match="bad encoding name|built-in encoding"):
        import_tokenizer(src, name, data_dir=tmp_path / "out", scanner="cl100k")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "name, words",
    [("cl100k", "cl100k.vocab, a data file of the built-in encoding cl100k_base"),
     ("o200k", "o200k.vocab, a data file of the built-in encodings o200k_base, o200k_harmony"),
     ("cl100k_base", "built-in encoding"), ("qwen", "built-in encoding"), ("qwen2.5", "built-in encoding")],
)
@pytest.mark.parametrize("overwrite", [False, True])
def test_names_that_would_touch_a_builtin_are_refused_even_with_overwrite(tmp_path, capsys, name, words, overwrite):
    from fennimar.__main__ import main

    src = tmp_path / "r.tiktoken"
    src.write_bytes(rank_file())
    out = tmp_path / "out"
    out.mkdir()
    (out / "cl100k.vocab").write_bytes(b"the built-in's file")  # o200k is not fetched here
    with pytest.raises(ImportRefused, match=words):
        import_tokenizer(src, name, data_dir=out, scanner="cl100k", overwrite=overwrite)
    argv = ["import", str(src), name, "--scanner", "cl100k", "--data-dir", str(out)] + ["--overwrite"] * overwrite
    assert main(argv) == 1
    assert words in capsys.readouterr().err
    assert sorted(p.name for p in out.iterdir()) == ["cl100k.vocab"]
    assert (out / "cl100k.vocab").read_bytes() == b"the built-in's file"


@pytest.mark.parametrize("name", ["mine", "my-enc_2", "v1.2", "a+b", "X" * 100, "CL100K_BASE"])
def test_safe_names_are_accepted(tmp_path, name):
    src = tmp_path / "r.tiktoken"
    src.write_bytes(rank_file())
    import_tokenizer(src, name, data_dir=tmp_path, scanner="cl100k")
    assert (tmp_path / f"{name}.enc").is_file()


def test_existing_encoding_is_kept_unless_overwrite(tmp_path):
    src = tmp_path / "r.tiktoken"
    src.write_bytes(rank_file())
    import_tokenizer(src, "mine", data_dir=tmp_path, scanner="cl100k")
    before = {p.name: p.read_bytes() for p in tmp_path.glob("mine.*")}
    with pytest.raises(ImportRefused, match="already exists.*overwrite=True"):
        import_tokenizer(src, "mine", data_dir=tmp_path, scanner="o200k")
    assert {p.name: p.read_bytes() for p in tmp_path.glob("mine.*")} == before
    # Any one of the three files is enough to count as existing.
    (tmp_path / "other.special").write_bytes(b"\0\0\0\0")
    with pytest.raises(ImportRefused, match="other.special"):
        import_tokenizer(src, "other", data_dir=tmp_path, scanner="o200k")
    import_tokenizer(src, "mine", data_dir=tmp_path, scanner="o200k", overwrite=True)
    assert read_encoding(tmp_path, "mine")[2]["scanner"] == "o200k"


def test_overwrite_replaces_files_by_rename_so_mapped_ones_stay_intact(tmp_path):
    """A process using an encoding maps its compiled file: a write in place
    would change the pages under it. Every file an import writes is a new one
    renamed into place (a new inode), and the old tokenizer keeps working."""
    from _fennimar import Tokenizer, _compiled_file_suffix

    compiled = f"mine{_compiled_file_suffix}"
    src = tmp_path / "r.tiktoken"
    src.write_bytes(rank_file())
    import_tokenizer(src, "mine", data_dir=tmp_path, scanner="cl100k")
    old = Tokenizer("mine", str(tmp_path))
    text = "abc ab a abcab"
    want = old.encode_ordinary(text)
    before = {p.name: p.stat().st_ino for p in tmp_path.glob("mine[.@]*")}
    assert set(before) == {"mine.vocab", "mine.special", "mine.enc", compiled}
    with open(tmp_path / compiled, "rb") as f:
        mapped = f.read()
        other = tmp_path / "other.tiktoken"
        other.write_bytes(rank_file(tokens=BYTES + [b" a", b"ab", b"abc", b" ab"]))  # other ranks
        import_tokenizer(other, "mine", data_dir=tmp_path, scanner="o200k", overwrite=True)
        after = {p.name: p.stat().st_ino for p in tmp_path.glob("mine[.@]*")}
        assert all(after[name] != inode for name, inode in before.items()), (before, after)
        f.seek(0)
        assert f.read() == mapped
    assert old.encode_ordinary(text) == want
    assert Tokenizer("mine", str(tmp_path)).encode_ordinary(text) != want


def test_failure_while_writing_leaves_no_file(tmp_path, monkeypatch):
    src = tmp_path / "r.tiktoken"
    src.write_bytes(rank_file())
    out = tmp_path / "out"
    real_add = writers.Stage.add

    def add_then_fail(self, file_name, data):
        if file_name.endswith(".enc"):
            raise OSError(28, "No space left on device")
        real_add(self, file_name, data)

    monkeypatch.setattr(writers.Stage, "add", add_then_fail)
    with pytest.raises(OSError, match="No space left"):
        import_tokenizer(src, "half", data_dir=out, scanner="cl100k")
    assert list(out.iterdir()) == []  # neither the finished files nor temporaries


# ---------------------------------------------------------------- command lines


def test_cli_import_and_refusal(tmp_path, capsys):
    from fennimar.__main__ import main

    src = tmp_path / "r.tiktoken"
    src.write_bytes(rank_file())
    argv = ["import", str(src), "cli", "--scanner", "llama3", "--special", "<|eot|>=300", "--data-dir", str(tmp_path)]
    assert main(argv) == 0
    assert "scanner llama3" in capsys.readouterr().out
    assert read_encoding(tmp_path, "cli")[1] == [("<|eot|>", 300)]
    assert main(argv) == 1
    assert "already exists" in capsys.readouterr().err


def test_tools_script_runs_from_a_checkout(tmp_path):
    src = write_json(tmp_path / "tokenizer.json", hf_doc())
    script = REPO / "tools" / "import_tokenizer"
    env = {k: v for k, v in os.environ.items() if k != "FENNIMAR_DATA_DIR"}
    done = subprocess.run([sys.executable, str(script), str(src), "viatool", "--data-dir", str(tmp_path)],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "id_offset 3" in done.stdout
    bad = subprocess.run([sys.executable, str(script), str(src), "../escape", "--data-dir", str(tmp_path)],
                         capture_output=True, text=True, env=env, timeout=120)
    assert bad.returncode == 1 and "bad encoding name" in bad.stderr


# ---------------------------------------------------------------- loading what was imported
# These construct Tokenizers and so need the module's vocabulary loader and
# the Unicode tables of the data directory.


def tokenizer_or_skip(name: str, directory: Path):
    import fennimar

    try:
        return fennimar.Tokenizer(name, str(directory))
    except RuntimeError as exc:
        if "not implemented yet" in str(exc):
            pytest.skip(f"vocabulary loader not built yet: {exc}")
        if "uniclass" in str(exc) or "nfc table" in str(exc):
            pytest.skip(f"no Unicode tables here yet: {exc}")
        raise


def copy_tables(data_dir: Path, target: Path) -> None:
    for table in ("uniclass.bin", "uniclass_o200k.bin", "nfc.bin"):
        if (data_dir / table).is_file():
            (target / table).write_bytes((data_dir / table).read_bytes())


def test_imported_tokenizer_json_loads_with_its_offset(tmp_path, data_dir):
    copy_tables(data_dir, tmp_path)
    src = write_json(tmp_path / "tokenizer.json", hf_doc(offset=3, pattern=TEKKEN))
    import_tokenizer(src, "small", data_dir=tmp_path)
    tok = tokenizer_or_skip("small", tmp_path)
    assert tok.n_vocab == 263
    assert tok.encode_ordinary("abc ab") == [3 + 258, 3 + 259]
    assert tok.decode_single_token_bytes(3 + 257) == b" a"
    assert tok.decode_single_token_bytes(1) == b"<S1>"


def test_a_replaced_encoding_is_not_served_from_the_cache(tmp_path, data_dir):
    import fennimar

    copy_tables(data_dir, tmp_path)
    src = tmp_path / "r.tiktoken"
    src.write_bytes(rank_file())
    import_tokenizer(src, "cached", data_dir=tmp_path, scanner="cl100k")
    first = fennimar.get_encoding("cached", tmp_path)
    assert fennimar.get_encoding("cached", tmp_path) is first and first.n_vocab == 260
    import_tokenizer(src, "cached", data_dir=tmp_path, scanner="cl100k", special_tokens={"<|eot|>": 300}, overwrite=True)
    assert fennimar.get_encoding("cached", tmp_path).n_vocab == 301
    # clear_cache() forgets every encoding.
    second = fennimar.get_encoding("cached", tmp_path)
    fennimar.clear_cache()
    assert fennimar.get_encoding("cached", tmp_path) is not second


# ---------------------------------------------------------------- the real files


def cached_source(data_dir: Path, source) -> bytes:
    from fennimar import fetch

    archive = fetch.cache_dir(data_dir) / fetch._archive_name(source)
    if not archive.is_file():
        pytest.skip(f"{archive} not downloaded (run `make data`)")
    return fetch.source_bytes(source, data_dir)


def test_nemo_tokenizer_json_imports_as_tekken_with_offset_1000(tmp_path, data_dir):
    from fennimar import catalog

    src = tmp_path / "tokenizer.json"
    src.write_bytes(cached_source(data_dir, catalog.NEMO_JSON))
    v = import_tokenizer(src, "nemo", data_dir=tmp_path)
    assert (v.scanner, v.nfc, v.id_offset, v.n_vocab, len(v.specials)) == ("tekken", False, 1000, 131072, 1000)
    assert v.specials[:3] == [(b"<unk>", 0), (b"<s>", 1), (b"</s>", 2)]
    fetched = data_dir / "tekken_nemo.vocab"
    if fetched.is_file():
        assert (tmp_path / "nemo.vocab").read_bytes() == fetched.read_bytes()


def test_official_tekken_file_matches_the_nemo_tokenizer_json(tmp_path, data_dir):
    from fennimar import catalog

    src = tmp_path / "tekken_240718.json"
    src.write_bytes(cached_source(data_dir, catalog.TEKKEN_240718))
    v = import_tokenizer(src, "official", data_dir=tmp_path)
    assert (v.scanner, v.id_offset, v.n_vocab, len(v.tokens)) == ("tekken", 1000, 131072, 130072)
    nemo = tmp_path / "nemo.json"
    nemo.write_bytes(cached_source(data_dir, catalog.NEMO_JSON))
    assert sources.load_source(nemo).tokens == v.tokens


def test_package_exports_the_import_tool_and_lists_imports(tmp_path):
    import fennimar

    assert fennimar.import_tokenizer is import_tokenizer
    src = tmp_path / "r.tiktoken"
    src.write_bytes(rank_file())
    import_tokenizer(src, "listed", data_dir=tmp_path, scanner="qwen")
    assert "listed" in fennimar.list_encodings(tmp_path)
