"""Ctrl-C during a long encode raises KeyboardInterrupt from inside the call and leaves the tokenizer usable.

No step waits for a guess of how long anything takes. In a child process, a
second thread sends SIGINT at its first turn during each call (see
lock_turns.py): the call is provably running when the signal comes. Where
the signal is handled tells a working check from a missing one: inside the
call (the core's periodic check), or in a hook that runs once the call has
returned (no check ran). A call that was over before the second thread's
turn is run again on a text twice as long, so the work outlasts the thread's
start by construction.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from tiny_encoding import make_encoding

pytestmark = pytest.mark.skipif(not hasattr(sys, "monitoring"), reason="needs sys.monitoring (Python 3.12+)")

SUPPORT = Path(__file__).resolve().parents[1] / "support"

CHILD = textwrap.dedent(
    """
    import os, signal, sys
    from _fennimar import Tokenizer
    from lock_turns import TurnDuringCalls

    tok = Tokenizer("tiny", sys.argv[1])
    sample = "the quick brown fox 中文 naïve\\n"
    expected = tok.encode_ordinary(sample)
    CALLS = {
        "count": lambda text: tok.count(text),
        "encode_ordinary": lambda text: tok.encode_ordinary(text),
        "encode": lambda text: tok.encode(text),
        "encode_with_special": lambda text: tok.encode_with_special(text),
        "encode_batch": lambda text: tok.encode_batch([text[: len(text) // 4]] * 4, threads=2),
        "chunk_batch": lambda text: tok.chunk_batch([text[: len(text) // 4]] * 4, 512, threads=2),
    }

    # A hook that runs when a call of C code returns: a Ctrl-C still pending
    # then is handled in it, which the handler below tells apart.
    monitoring = sys.monitoring
    TOOL = monitoring.DEBUGGER_ID

    def after_return(code, offset, callable, arg0):
        pass

    monitoring.use_tool_id(TOOL, "interrupt test")
    monitoring.register_callback(TOOL, monitoring.events.C_RETURN, after_return)
    monitoring.set_events(TOOL, monitoring.events.CALL | monitoring.events.C_RETURN | monitoring.events.C_RAISE)
    handled = []

    def on_sigint(signum, frame):
        handled.append("after the call returned" if frame.f_code is after_return.__code__ else "inside the call")
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_sigint)

    with TurnDuringCalls(lambda: os.kill(os.getpid(), signal.SIGINT)) as turns:
        for name, call in CALLS.items():
            size = 8 << 20
            while True:
                text = sample * (size // len(sample.encode()))
                handled.clear()
                try:
                    turns.call(call, text)
                except KeyboardInterrupt:
                    pass
                if turns.came_during_call or size >= 1 << 30:
                    break
                size *= 2  # over before the second thread's turn: a longer call
            print(name, "signal sent:", turns.came_during_call, "handled:", handled, flush=True)
            assert tok.encode_ordinary(sample) == expected, name
    """
)


def test_ctrl_c_interrupts_long_encodes(tmp_path):
    make_encoding(tmp_path, "tiny")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(SUPPORT), os.environ.get("PYTHONPATH")]))}
    result = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path)], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 6, result.stdout
    for line in lines:
        assert line.endswith("signal sent: True handled: ['inside the call']"), line
