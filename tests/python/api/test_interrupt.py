"""Ctrl-C during a long encode raises KeyboardInterrupt promptly and leaves the tokenizer usable."""

from __future__ import annotations

import subprocess
import sys
import textwrap

from tiny_encoding import make_encoding

# Run in a child process, so the signal reaches nothing but the call under test.
# Each call would take many seconds on 200 MB; the signal comes 0.3 s in.
CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    from _fennimar import Tokenizer

    tok = Tokenizer("tiny", sys.argv[1])
    sample = "the quick brown fox 中文 naïve\\n"
    expected = tok.encode_ordinary(sample)
    text = sample * (200_000_000 // len(sample.encode()))
    calls = {
        "count": lambda: tok.count(text),
        "encode_ordinary": lambda: tok.encode_ordinary(text),
        "encode": lambda: tok.encode(text),
        "encode_with_special": lambda: tok.encode_with_special(text),
        "encode_batch": lambda: tok.encode_batch([text[:50_000_000]] * 4, threads=2),
        "chunk_batch": lambda: tok.chunk_batch([text[:100_000_000]] * 4, 512, threads=2),
    }
    for name, call in calls.items():
        sent = []

        def interrupt():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        timer = threading.Timer(0.3, interrupt)
        timer.start()
        try:
            call()
            print(name, "finished without interruption")
        except KeyboardInterrupt:
            print(name, "interrupted after %.3f s" % (time.monotonic() - sent[0]))
        timer.join()
        assert tok.encode_ordinary(sample) == expected, name
    """
)


def test_ctrl_c_interrupts_long_encodes(tmp_path):
    make_encoding(tmp_path, "tiny")
    result = subprocess.run(
        [sys.executable, "-c", CHILD, str(tmp_path)], capture_output=True, text=True, timeout=600
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 6, result.stdout
    for line in lines:
        assert "interrupted after" in line, line
        assert float(line.split()[-2]) < 3.0, line
