"""One job at a time in an output directory.

A job holds an advisory lock (flock) on a file in its output directory for
its whole run, with its pid written inside for the message a second job
gets. The kernel drops the lock when the holder dies, however it dies, so a
lock file left by a killed job is simply taken over. Forked workers share
the lock while they live; they die with their parent.

No other job can take a held lock over, however long its holder is stopped;
it is lost only when its file is deleted or replaced (by hand), after which
another job may lock a new file. So before every write into the output (a
worker's renaming a shard into place, the manifest and its log) the writer
checks that the lock file is still the one locked, and a job whose lock was
lost writes nothing more.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
from dataclasses import dataclass
from pathlib import Path

from .errors import CorpusError

LOCK_NAME = ".fennimar.lock"


class OutputLock:
    def __init__(self, output: Path):
        self.output = output
        self.path = output / LOCK_NAME
        self._fd: int | None = None

    def acquire(self) -> None:
        """Takes the lock, or raises CorpusError naming the job that holds it."""
        while True:
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
            except OSError as exc:
                raise CorpusError(f"fennimar: cannot lock the output directory {self.output}: {exc.strerror}") from None
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                holder = _read_pid(fd)
                os.close(fd)
                raise CorpusError(f"fennimar: another job is writing {self.output} (pid {holder})") from None
            # The holder we waited for may have removed the file after we opened
            # it: a lock on that unlinked file would lock nothing.
            try:
                current = os.stat(self.path).st_ino
            except FileNotFoundError:
                current = None
            if current == os.fstat(fd).st_ino:
                break
            os.close(fd)
        os.ftruncate(fd, 0)
        os.write(fd, f"{os.getpid()}\n".encode())
        self._fd = fd

    def guard(self) -> OutputLockGuard:
        """What a worker checks before each of its writes."""
        info = os.fstat(self._fd)
        return OutputLockGuard(str(self.path), info.st_dev, info.st_ino)

    def check(self) -> None:
        """Raises CorpusError when the locked file is no longer the lock file."""
        self.guard().check()

    def release(self) -> None:
        if self._fd is None:
            return
        # Removed while still locked, so that no other job locks it in between.
        with contextlib.suppress(FileNotFoundError):
            self.path.unlink()
        os.close(self._fd)
        self._fd = None

    def __enter__(self) -> OutputLock:
        self.acquire()
        return self

    def __exit__(self, *exc_info) -> None:
        self.release()


@dataclass(frozen=True)
class OutputLockGuard:
    """The lock file and the identity of the file locked; travels with each task."""

    path: str
    device: int
    inode: int

    def check(self) -> None:
        try:
            info = os.stat(self.path)
            held = (info.st_dev, info.st_ino) == (self.device, self.inode)
        except FileNotFoundError:
            held = False
        if not held:
            output = os.path.dirname(self.path)
            raise CorpusError(f"fennimar: the lock file {self.path} was removed while this job ran, and another job "
                              f"may be writing {output}; this job ended (its finished shards are kept)")


def _read_pid(fd: int) -> str:
    try:
        text = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
    except OSError:
        text = ""
    return text if text.isdigit() else "unknown"
