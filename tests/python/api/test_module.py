"""The module's front door: version, data directory, construction errors, registration."""

from __future__ import annotations

import inspect

import pytest

import _fennimar
import fennimar
from _fennimar import Tokenizer

UNKNOWN_TAIL = (
    " (built-in: cl100k_base, o200k_base, o200k_harmony, llama3, llama4, qwen3, r50k_base; or import one: "
    "fennimar.import_tokenizer() from Python, `fennimar import FILE NAME` from a shell)"
)


def test_version_and_reexports():
    assert _fennimar.__version__ == "0.4.0"
    assert fennimar.__version__ == "0.4.0"
    assert fennimar.Tokenizer is Tokenizer


@pytest.mark.parametrize("name", ["nope", "CL100K_BASE", "Qwen3", "cl100k_base ", "x.y"])
def test_unknown_encoding_message(tmp_path, name):
    with pytest.raises(RuntimeError) as exc:
        Tokenizer(name, str(tmp_path))
    assert str(exc.value) == "fennimar: unknown encoding: " + name + UNKNOWN_TAIL


@pytest.mark.parametrize("name", ["../x", "a/b", "a\\b", ".hidden", "..", "", "x\0y", "/etc/passwd"])
def test_names_with_path_characters_never_reach_the_file_system(tmp_path, name):
    # A definition file placed where a path-joining bug would find it.
    (tmp_path / "sub").mkdir()
    (tmp_path / "x.enc").write_text("scanner=cl100k\n")
    with pytest.raises(RuntimeError) as exc:
        Tokenizer(name, str(tmp_path / "sub"))
    # Exception messages travel as C strings, so a NUL ends the message there.
    expected = ("fennimar: unknown encoding: " + name + UNKNOWN_TAIL).split("\0")[0]
    assert str(exc.value) == expected


@pytest.mark.parametrize("bad", [None, 3, ["cl100k_base"]])
def test_non_str_name_is_type_error(tmp_path, bad):
    with pytest.raises(TypeError):
        Tokenizer(bad, str(tmp_path))


def test_set_datadir_used_only_when_data_dir_is_empty(tmp_path):
    chosen = tmp_path / "chosen"
    other = tmp_path / "other"
    chosen.mkdir()
    other.mkdir()
    (chosen / "mine.enc").write_text("scanner=cl100k\n")
    saved = str(fennimar.default_data_dir())
    try:
        _fennimar._set_datadir(str(chosen))
        # Falls back to the default: the definition file is found there, so
        # the failure is about the vocabulary file beside it.
        with pytest.raises(RuntimeError) as exc:
            Tokenizer("mine")
        assert str(chosen / "mine.vocab") in str(exc.value)
        # An explicit directory wins over the default.
        with pytest.raises(RuntimeError) as exc:
            Tokenizer("mine", str(other))
        assert str(exc.value).startswith("fennimar: unknown encoding: mine")
    finally:
        _fennimar._set_datadir(saved)


def test_empty_data_dir_forms_root_paths():
    saved = str(fennimar.default_data_dir())
    try:
        _fennimar._set_datadir("")
        with pytest.raises(RuntimeError) as exc:
            Tokenizer("cl100k_base")
        assert "/cl100k.vocab" in str(exc.value)
    finally:
        _fennimar._set_datadir(saved)


def _doc_text(member) -> str:
    """The docstring without the signature lines the binding layer adds."""
    doc = inspect.getdoc(member) or ""
    lines = [ln for ln in doc.splitlines() if ln.strip() and not ln.startswith(("__init__(", "count(", "name"))]
    return "\n".join(lines)


def test_docstrings():
    assert _doc_text(Tokenizer.count) == ""
    assert _doc_text(Tokenizer.__init__) == ""
    assert Tokenizer.name.__doc__ in (None, "")
    exact = {
        "encode_with_special": 'Encode, turning every known special-token string into its id '
        '(== encode(text, allowed_special="all")).',
        "encode_single_token": "Id of a piece that is exactly one token (str or bytes); KeyError otherwise.",
        "is_special_token": "True iff the id is one of this encoding's special tokens.",
        "decode_batch": "Decode many id lists -> list[str].",
        "token_byte_values": "List of the base vocabulary's token byte-strings, indexed by rank.",
        "decode_bytes": "Decode ids -> exact bytes (lossless). Unknown ids raise KeyError.",
    }
    for member, text in exact.items():
        assert text in Tokenizer.__dict__[member].__doc__, member
    assert Tokenizer.eot_token.__doc__ == "Id of the end-of-text special token (KeyError if the encoding has none)."
    assert Tokenizer.special_tokens_set.__doc__ == "The special-token strings of this encoding, as a set."


def test_member_signatures():
    doc = Tokenizer.encode.__doc__
    assert "allowed_special: object = set()" in doc and "*," in doc
    assert "threads: typing.SupportsInt = 0" in Tokenizer.encode_batch.__doc__ or "threads" in Tokenizer.encode_batch.__doc__
    for prop in ("eot_token", "special_tokens_set", "name", "n_vocab", "max_token_value"):
        assert isinstance(Tokenizer.__dict__[prop], property), prop


def test_builtin_encoding_table_of_the_core():
    testing = pytest.importorskip("_fennimar_testing", reason="test-only module not built (run `make test-cpp` first)")
    table = testing.builtin_encoding_table()
    assert [row["name"] for row in table] == [
        "cl100k_base", "o200k_base", "o200k_harmony", "llama3", "llama4", "qwen3", "r50k_base"
    ]
    qwen = table[5]
    assert qwen == {"name": "qwen3", "aliases": ["qwen2.5", "qwen"], "scanner": "qwen", "nfc": True, "id_offset": 0,
                    "files": ["qwen3.vocab", "qwen3.special", "uniclass.bin", "nfc.bin"]}
    assert table[1]["files"] == ["o200k.vocab", "o200k.special", "uniclass_o200k.bin"]
    assert table[6] == {"name": "r50k_base", "aliases": ["gpt2"], "scanner": "gpt2", "nfc": False, "id_offset": 0,
                        "files": ["r50k.vocab", "r50k.special", "uniclass.bin"]}
    assert testing.unknown_encoding_message("nope") == "fennimar: unknown encoding: nope" + UNKNOWN_TAIL
