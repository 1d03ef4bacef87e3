"""`count --chat` and `tokenize --chat` read a jsonl line by one rule: an escaped
lone surrogate ("\\ud800", which has no UTF-8) becomes U+FFFD in both."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

pq = pytest.importorskip("pyarrow.parquet")


def fennimar_command(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "fennimar", *args], capture_output=True, text=True, timeout=300)


def test_an_escaped_lone_surrogate_counts_as_tokenize_writes_it(tmp_path, qwen3):
    source = tmp_path / "sft.jsonl"
    # json.dumps escapes the surrogates, as a producer of such lines does.
    messages = [{"role": "user", "content": "lone \ud800 high and \udfff low"}, {"role": "assistant", "content": "ok"}]
    source.write_text(json.dumps({"messages": messages}) + "\n")
    assert "\\ud800" in source.read_text()
    replaced = [{**m, "content": m["content"].replace("\ud800", "\ufffd").replace("\udfff", "\ufffd")}
                for m in messages]
    counted = fennimar_command("count", "--chat", "-e", "qwen3", str(source))
    assert (counted.returncode, counted.stdout) == (0, f"{qwen3.count_chat(replaced)}\n"), counted.stderr
    assert counted.stderr == ("fennimar: note: 2 unpaired surrogates (JSON escapes such as \\ud800) were replaced "
                              "by U+FFFD, as tokenize --chat replaces them\n")
    written = fennimar_command("tokenize", str(source), "-o", str(tmp_path / "out"), "-e", "qwen3", "--chat",
                               "--quiet")
    assert written.returncode == 0, written.stderr
    ids = pq.read_table(tmp_path / "out" / "sft.parquet").column("input_ids").to_pylist()
    assert ids == [qwen3.encode_chat(replaced)]
