"""Ctrl-C while encode_chat, count_chat and encode_chat_batch turn many
messages into the conversation model (with the interpreter lock held, before
any encoding) raises KeyboardInterrupt from inside the call.

No step waits for a guess of how long anything takes. The signal comes from
a timer of the process's CPU time (ITIMER_PROF), set to fire after a small
part of the work the call does; a call that was over before it fired is run
again on twice as many messages. Where the signal is handled tells a working
check from a missing one: inside the call, or in a hook that runs once the
call has returned (see test_interrupt.py).
"""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not hasattr(sys, "monitoring"), reason="needs sys.monitoring (Python 3.12+)")

CHILD = textwrap.dedent(
    """
    import signal, sys
    import fennimar

    enc = fennimar.get_encoding("qwen3")
    turn = [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "hello"}]
    # (the call, its argument for n turns), the argument built before the timer starts
    CALLS = {
        "encode_chat": (enc.encode_chat, lambda n: turn * n),
        "count_chat": (enc.count_chat, lambda n: turn * n),
        "encode_chat_batch": (enc.encode_chat_batch, lambda n: [turn] * n),
    }

    monitoring = sys.monitoring
    TOOL = monitoring.DEBUGGER_ID

    def after_return(code, offset, callable, arg0):
        pass

    monitoring.use_tool_id(TOOL, "interrupt test")
    monitoring.register_callback(TOOL, monitoring.events.C_RETURN, after_return)
    monitoring.set_events(TOOL, monitoring.events.CALL | monitoring.events.C_RETURN | monitoring.events.C_RAISE)
    handled = []

    def on_signal(signum, frame):
        handled.append("after the call returned" if frame.f_code is after_return.__code__ else "inside the call")
        raise KeyboardInterrupt

    signal.signal(signal.SIGPROF, on_signal)

    for name, (call, argument) in CALLS.items():
        n = 1 << 14
        while True:
            handled.clear()
            messages = argument(n)
            # 2 ms of the process's CPU time: a small part of converting
            # the messages once n is large enough.
            signal.setitimer(signal.ITIMER_PROF, 0.002)
            try:
                call(messages)
            except KeyboardInterrupt:
                pass
            signal.setitimer(signal.ITIMER_PROF, 0)
            if handled or n >= 1 << 22:
                break
            n *= 2  # over before the timer fired: more messages
        print(name, "handled:", handled, flush=True)
    """
)


def test_ctrl_c_interrupts_the_conversion_of_messages():
    import fennimar

    try:
        fennimar.get_encoding("qwen3")
    except Exception as exc:  # noqa: BLE001
        pytest.skip(f"qwen3 data not available: {exc}")
    result = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 3, result.stdout
    for line in lines:
        assert line.endswith("handled: ['inside the call']"), line
