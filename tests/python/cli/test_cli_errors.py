"""Careless or hostile input gives the command line's one-line "fennimar: ..." error, never a traceback."""

from __future__ import annotations

import json
import os
import re
import sys
import subprocess

import pytest

from fennimar.__main__ import main
from tokenizer_sources import hf_doc, rank_file, tekken_doc


def hf_with(change) -> dict:
    doc = hf_doc(offset=0, added=[{"id": 260, "content": "<|eot|>"}])
    change(doc)
    return doc


def tekken_with(change) -> dict:
    doc = tekken_doc()
    change(doc)
    return doc


def set_vocab_id(doc, value):
    doc["model"]["vocab"]["a"] = value


IMPORT_CASES = [
    # (what, source document or bytes, words the message holds)
    ("id null", hf_with(lambda d: set_vocab_id(d, None)), "has id null, not an integer"),
    ("id a string", hf_with(lambda d: set_vocab_id(d, "97")), "has id \"97\", not an integer"),
    ("id negative", hf_with(lambda d: set_vocab_id(d, -1)), "has id -1, not an integer"),
    ("merge with a number", hf_with(lambda d: d["model"]["merges"].append(["h", 5])), "is not a pair"),
    ("merges not a list", hf_with(lambda d: d["model"].update(merges="a b")), "merges are \"a b\", not a list"),
    ("added token content null", hf_with(lambda d: d["added_tokens"].append({"id": 261, "content": None})),
     "bad added token"),
    ("added token without id", hf_with(lambda d: d["added_tokens"].append({"content": "<x>"})), "bad added token"),
    ("added token a number", hf_with(lambda d: d["added_tokens"].append(5)), "bad added token 5"),
    ("added_tokens not a list", hf_with(lambda d: d.update(added_tokens={"id": 1})), "added_tokens is"),
    ("added token a lone surrogate", hf_with(lambda d: d["added_tokens"].append({"id": 261, "content": "\ud83d"})),
     "is not valid UTF-8"),
    ("split pattern a list", hf_with(lambda d: d["pre_tokenizer"]["pretokenizers"][0].update(pattern={"Regex": [1]})),
     "unsupported Split pre-tokenizer"),
    ("tekken config a string", tekken_with(lambda d: d.update(config="v7")), "the tekken config is \"v7\""),
    ("tekken negative rank", tekken_with(lambda d: d["vocab"][3].update(rank=-3)), "bad vocab entry"),
    ("tekken special null", tekken_with(lambda d: d["special_tokens"][0].update(token_str=None)),
     "bad special token entry"),
    ("tekken size a string", tekken_with(lambda d: d["config"].update(default_vocab_size="300")),
     "default_vocab_size is \"300\""),
    ("JSON nested 10^5 deep", b'{"model": ' + b"[" * 100_000 + b"]" * 100_000 + b"}", "nested too deeply"),
]


@pytest.mark.parametrize("what, source, words", IMPORT_CASES, ids=[c[0] for c in IMPORT_CASES])
def test_cli_import_refuses_malformed_sources_in_one_line(tmp_path, capsys, what, source, words):
    src = tmp_path / "source.json"
    src.write_bytes(source if isinstance(source, bytes) else json.dumps(source).encode())
    out = tmp_path / "out"
    assert main(["import", str(src), "bad", "--data-dir", str(out)]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"fennimar: cannot import {src}: ") and err.count("\n") == 1, err
    assert words in err
    assert not out.exists() or not any(out.iterdir())


def test_special_token_that_is_not_utf8_is_refused(tmp_path, capsys):
    src = tmp_path / "r.tiktoken"
    src.write_bytes(rank_file())
    special = os.fsdecode(b"<\xff>=300")  # a command-line argument that is not UTF-8
    assert main(["import", str(src), "bad", "--scanner", "o200k", "--special", special, "--data-dir", str(tmp_path)]) == 1
    assert "is not valid UTF-8" in capsys.readouterr().err


def test_source_name_that_is_not_utf8_imports(tmp_path, capsys):
    src = tmp_path / os.fsdecode(b"r\xff.tiktoken")
    src.write_bytes(rank_file())
    assert main(["import", str(src), "fine", "--scanner", "o200k", "--data-dir", str(tmp_path)]) == 0
    assert (tmp_path / "fine.enc").read_text().startswith("# fine: imported from r\ufffd.tiktoken")


def test_unwritable_data_directory(tmp_path, capsys):
    src = tmp_path / "r.tiktoken"
    src.write_bytes(rank_file())
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    assert main(["import", str(src), "x", "--scanner", "o200k", "--data-dir", str(blocker / "data")]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"fennimar: cannot write into the data directory {blocker / 'data'}: ") and err.count("\n") == 1


COMMAND_CASES = [
    (["decode", "abc"], "not a token id: 'abc'"),
    (["decode", "15339", "-5"], "not a token id: '-5'"),
    (["decode", str(1 << 32)], "not a token id"),
    (["decode", "1000000000"], "token id 1000000000 is not in the vocabulary"),
    (["decode", "-e", "nope", "1"], "unknown encoding: nope"),
    (["encode", "-e", "nope", "hi"], "unknown encoding: nope"),
    (["count", "-e", "nope", "hi"], "unknown encoding: nope"),
    (["encode", "--file", "/missing"], "cannot read /missing: No such file or directory"),
    # The flag the advice names is the command line's, not the module's keyword.
    (["count", "--chat", "-e", "cl100k_base", "{tmp}/chat.jsonl"], "no chat format of its own; pass --chat-format "),
    (["count", "--chat", "-e", "o200k_harmony", "{tmp}/chat.parquet"],
     "chat.parquet is a Parquet file; count --chat reads jsonl"),
]


@pytest.mark.parametrize("argv, words", COMMAND_CASES, ids=[" ".join(c[0]) for c in COMMAND_CASES])
def test_commands_fail_in_one_line(data_dir, tmp_path, capsys, argv, words):
    for needed in ("cl100k.vocab", "o200k_harmony.special"):
        if not (data_dir / needed).is_file():
            pytest.skip(f"{needed} not fetched (run `make data`)")
    (tmp_path / "chat.jsonl").write_text('[{"role": "user", "content": "hi"}]\n')
    # A Parquet file's first bytes, then bytes that are not UTF-8, as in a real one.
    (tmp_path / "chat.parquet").write_bytes(b"PAR1\x15\x04\x15\xa8\x01\xff\xfe\n" + b"\x00" * 300 + b"PAR1")
    assert main([arg.format(tmp=tmp_path) for arg in argv]) == 1
    err = capsys.readouterr().err
    assert err.startswith("fennimar: ") and err.count("\n") == 1 and words in err, err


@pytest.mark.parametrize("command", ["encode", "count"])
@pytest.mark.parametrize("value", ["0", "-1", "x"])
def test_chunk_bytes_must_be_positive(capsys, command, value):
    with pytest.raises(SystemExit) as info:
        main([command, "hi", "--chunk-bytes", value])
    assert info.value.code == 2
    assert "--chunk-bytes" in capsys.readouterr().err


def test_help_names_the_encoding_option_and_its_default_and_version_is_shown(capsys):
    for command in (["encode"], ["count"], ["decode"], ["tokenize"]):
        with pytest.raises(SystemExit):
            main([*command, "--help"])
        shown = " ".join(capsys.readouterr().out.split())
        # argparse writes "-e NAME, --encoding NAME" before Python 3.13, "-e, --encoding NAME" after.
        assert re.search(r"-e( NAME)?, --encoding NAME the encoding", shown) and "(default: cl100k_base)" in shown, shown
    with pytest.raises(SystemExit) as info:
        main(["--version"])
    import fennimar

    assert (info.value.code, capsys.readouterr().out) == (0, f"fennimar {fennimar.__version__}\n")


def _a_ray_cluster_runs_here() -> bool:
    """Whether a Ray head (its gcs_server) runs on this machine: "auto" would find it."""
    from pathlib import Path

    for comm in Path("/proc").glob("[0-9]*/comm"):
        try:
            if comm.read_text().strip() == "gcs_server":
                return True
        except OSError:
            pass
    return False


def test_tokenize_with_no_ray_cluster_at_the_address_is_one_line_and_nothing_written(tmp_path):
    # Here, before the corpus tests start Ray clusters of their own.
    pytest.importorskip("ray")
    if _a_ray_cluster_runs_here():
        pytest.skip("a Ray cluster runs on this machine (another test's or session's): --ray-address auto finds it")
    (tmp_path / "docs.jsonl").write_text('{"text": "hello world"}\n')
    # A Ray temporary directory of its own: "auto" finds no cluster of another test or session there.
    env = {k: v for k, v in os.environ.items() if k != "RAY_ADDRESS"} | {"RAY_TMPDIR": str(tmp_path / "ray")}
    done = subprocess.run([sys.executable, "-m", "fennimar", "tokenize", str(tmp_path / "docs.jsonl"), "-o",
                           str(tmp_path / "out"), "--engine", "ray", "--ray-address", "auto", "--quiet"],
                          capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
    assert done.stderr.startswith("fennimar: cannot connect to Ray (--ray-address 'auto'): ")
    assert not (tmp_path / "out").exists()
