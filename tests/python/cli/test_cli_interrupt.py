"""Ctrl-C stops every command with one line and status 130, as `tokenize` does."""

from __future__ import annotations

import fcntl
import os
import signal
import struct
import subprocess
import sys
import termios
import time

import pytest


# Each command reads its input from a FIFO that the test writes a little into
# and keeps open: once the command has read those bytes it has started (and
# Python's SIGINT handler is in place), and it then waits for bytes that never
# come, so the SIGINT reaches it mid-read, whatever the machine's speed.
COMMANDS = {
    "encode --file": ["encode", "--file", "{fifo}"],
    "count --file": ["count", "--file", "{fifo}"],
    "count --chat": ["count", "--chat", "-e", "o200k_harmony", "{fifo}"],
    "fetch --source": ["fetch", "cl100k_base", "--source", "{fifo}", "--data-dir", "{tmp}/data"],
}
HANG_SECONDS = 120  # a guard against a hanging test, never a guess of how long work takes


def unread_bytes(fd: int) -> int:
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


@pytest.mark.parametrize("command", list(COMMANDS))
def test_ctrl_c_is_one_line_and_status_130(tmp_path, command):
    import fennimar

    name = "o200k_harmony" if command == "count --chat" else "cl100k_base"
    try:
        fennimar.get_encoding(name)
    except RuntimeError as exc:
        pytest.skip(f"{name} data not available: {exc}")
    fifo = tmp_path / "input"
    os.mkfifo(fifo)
    fd = os.open(fifo, os.O_RDWR)  # never blocks, and the command never sees the end of its input
    args = [a.format(fifo=fifo, tmp=tmp_path) for a in COMMANDS[command]]
    # As a terminal starts a command: SIGINT not ignored (a runner started in the
    # background of a script may pass it on ignored, and Python would keep it so).
    proc = subprocess.Popen([sys.executable, "-m", "fennimar", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        os.write(fd, b'[{"role": "user", "content": "hi"}]\n' if command == "count --chat" else b"some text ")
        # Wait for the event "the command has read what was written": a FIFO
        # signals no reader's progress, so its unread count is polled; the
        # deadline only guards against a hang.
        deadline = time.monotonic() + HANG_SECONDS
        while unread_bytes(fd) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert proc.poll() is None, proc.communicate()
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=HANG_SECONDS)
    finally:
        proc.kill()
        os.close(fd)
    assert (proc.returncode, err) == (130, "fennimar: interrupted\n")
