"""`fennimar tokenize` in a child process that tells the test where it is and
waits where the test wants it to: a test acts on events, never on a guess of
how long the job takes.

Run as a script, this file is the child: it installs the hooks its
environment asks for, then runs the command line. The job's processes
(workers included) write one letter to the notes pipe at each event:

- "h": a task read its first batch and now holds (tasks whose input name
  matches HOLD): it goes on only when the test releases it, so a job with a
  held task cannot finish, however fast the machine is;
- "b": a task read a batch (with NOTES containing "b");
- "r": the job recorded a finished task in the manifest's log;
- "B" / "U": a worker process is starting with SIGINT blocked / not blocked
  (with HOLD_START; the worker then holds until released);
- "u": an upload to S3 of an object whose name matches HOLD_UPLOAD is about
  to send its bytes, and holds (the job is stopped mid-upload).

HOLD_AFTER_RECORDS=N holds the job itself after its N-th record. HOLD_MODE
"stop" makes a holding process stop itself (SIGSTOP) instead of waiting on
the pipe.
Once every process of the job has ended, the notes pipe reads as ended.
"""

from __future__ import annotations

import contextlib
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
from fnmatch import fnmatchcase

PREFIX = "FENNIMAR_TEST_"
# A guard against a test hanging for ever, never a guess of how long work takes.
HANG_SECONDS = 300


class HeldJob:
    """A job started with hooks; use as a context manager (the job is killed on exit)."""

    def __init__(self, args: list[str], *, hold: str = "", notes: str = "", hold_mode: str = "pipe",
                 hold_start: bool = False, hold_after_records: int = 0, hold_upload: str = "",
                 env: dict | None = None):
        # Named pipes, not inherited descriptors: workers a fork server starts inherit none.
        self._dir = tempfile.mkdtemp(prefix="fennimar-held-job-")
        notes_path, hold_path = os.path.join(self._dir, "notes"), os.path.join(self._dir, "hold")
        os.mkfifo(notes_path)
        os.mkfifo(hold_path)
        self._notes = os.open(notes_path, os.O_RDONLY | os.O_NONBLOCK)
        starting = os.open(notes_path, os.O_WRONLY)  # no end of the notes before the job has opened them
        self._hold_w = os.open(hold_path, os.O_RDWR)  # held tasks wait until this is closed
        settings = {"NOTES_PATH": notes_path, "HOLD_PATH": hold_path, "HOLD": hold, "NOTES": notes,
                    "HOLD_MODE": hold_mode, "HOLD_START": int(hold_start), "HOLD_AFTER_RECORDS": hold_after_records,
                    "HOLD_UPLOAD": hold_upload}
        environment = {**(env or os.environ), **{PREFIX + k: str(v) for k, v in settings.items()}}
        self.proc = subprocess.Popen([sys.executable, __file__, "tokenize", *map(str, args)], env=environment,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True)
        self.seen = ""
        try:
            self.wait_for("s")
        finally:
            os.close(starting)

    def wait_for(self, letters: str, count: int = 1) -> str:
        """Reads notes until `count` of `letters` have come (all seen so far included); returns them all."""
        while sum(map(self.seen.count, letters)) < count:
            if not self._read_notes(f"no note {letters!r} from the job"):
                _, err = self.proc.communicate(timeout=HANG_SECONDS)
                raise AssertionError(f"the job ended (status {self.proc.returncode}) before {count} notes "
                                     f"{letters!r} (seen {self.seen!r}): {err}")
        return self.seen

    def _read_notes(self, hang: str) -> bool:
        """Adds the notes written since to `seen`; False once every writer has ended."""
        while True:
            ready, _, _ = select.select([self._notes], [], [], HANG_SECONDS)
            assert ready, f"{hang} in {HANG_SECONDS} s (seen {self.seen!r})"
            try:
                data = os.read(self._notes, 4096)
            except BlockingIOError:
                continue
            self.seen += data.decode()
            return bool(data)

    def wait_stopped(self) -> None:
        """Returns once the job's main process has stopped (SIGSTOP)."""
        _, status = os.waitpid(self.proc.pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status), f"the job ended instead of stopping (status {status})"

    def release(self) -> None:
        """Lets every held task go on."""
        if self._hold_w is not None:
            os.close(self._hold_w)
            self._hold_w = None

    def finish(self) -> tuple[int, str, str]:
        """Waits for the job's end: (status, stdout, stderr)."""
        try:
            out, err = self.proc.communicate(timeout=HANG_SECONDS)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the job did not end within {HANG_SECONDS} s (notes {self.seen!r})") from None
        return self.proc.returncode, out, err

    def wait_gone(self) -> None:
        """Returns once every process of the job (its workers too) has ended."""
        while self._read_notes("processes of the job still alive"):
            pass

    def signal(self, signum: int) -> None:
        os.killpg(self.proc.pid, signum)

    def __enter__(self) -> HeldJob:
        return self

    def __exit__(self, *exc_info) -> None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.release()
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.proc.communicate(timeout=HANG_SECONDS)
        os.close(self._notes)
        shutil.rmtree(self._dir, ignore_errors=True)


def kill_at_random_batches(arguments: list[str], rng, rounds: int, most: int, check) -> None:
    """Runs the job `rounds` times, each killed (kill -9, workers too) after a
    random number of batches up to `most`: moments of the job, not of the
    clock. `check()` runs after each kill."""
    for _ in range(rounds):
        with HeldJob(arguments, notes="b") as job:
            with contextlib.suppress(AssertionError):  # the job may end first: a moment after its end
                job.wait_for("b", rng.randint(1, most))
            with contextlib.suppress(ProcessLookupError):
                job.signal(signal.SIGKILL)
            job.wait_gone()
        check()


# ---------------------------------------------------------------- the child's side


def _setting(name: str) -> str:
    return os.environ.get(PREFIX + name, "")


_opened: dict[int, int] = {}  # the notes' descriptor: the main process's (forked workers inherit it) or its own


def _note(letter: str) -> None:
    if not _opened:
        _opened[os.getpid()] = os.open(_setting("NOTES_PATH"), os.O_WRONLY)
    os.write(next(iter(_opened.values())), letter.encode())


def _hold() -> None:
    if _setting("HOLD_MODE") == "stop":
        os.kill(os.getpid(), signal.SIGSTOP)
        return
    fd = os.open(_setting("HOLD_PATH"), os.O_RDONLY | os.O_NONBLOCK)  # never blocks in open, even once released
    os.set_blocking(fd, True)
    os.read(fd, 1)
    os.close(fd)


def _install_hooks() -> None:
    from fennimar.corpus import local
    from fennimar.corpus import task as task_module
    from fennimar.corpus.local_place import FileLog
    from fennimar.corpus.object_place import ObjectLog

    read_batches = task_module.read_batches

    def reading_with_notes(path, *args, **kwargs):
        held = bool(_setting("HOLD")) and fnmatchcase(os.path.basename(str(path)), _setting("HOLD"))
        for number, batch in enumerate(read_batches(path, *args, **kwargs)):
            yield batch
            # Runs when the next batch is asked for: this one is being tokenized.
            if "b" in _setting("NOTES"):
                _note("b")
            if held and number == 0:
                _note("h")
                _hold()

    task_module.read_batches = reading_with_notes

    records = {"count": 0}
    for log_class in (FileLog, ObjectLog):
        def append_with_note(self, stem, record, _append=log_class.append):
            _append(self, stem, record)
            _note("r")
            records["count"] += 1
            if records["count"] == int(_setting("HOLD_AFTER_RECORDS") or 0):
                _hold()

        log_class.append = append_with_note

    if _setting("HOLD_UPLOAD"):
        _hold_uploads(_setting("HOLD_UPLOAD"))

    if _setting("HOLD_START") == "1":
        init_worker = local._init_worker

        def init_with_note(*args):
            blocked = signal.pthread_sigmask(signal.SIG_BLOCK, set())
            _note("B" if signal.SIGINT in blocked else "U")
            _hold()
            init_worker(*args)

        local._init_worker = init_with_note


def _hold_uploads(pattern: str) -> None:
    """Holds before the first request that sends an object's bytes (a PUT or a
    multipart upload's part) when the object's name matches `pattern`; once."""
    import s3fs

    held = []

    def hold_before(method, kwargs) -> None:
        name = os.path.basename(str(kwargs.get("Key", "")))
        if method in ("put_object", "upload_part") and fnmatchcase(name, pattern) and not held:
            held.append(name)
            _note("u")
            _hold()

    # s3fs's own calls go through the coroutine, a caller's through its blocking twin.
    call_async, call_blocking = s3fs.S3FileSystem._call_s3, s3fs.S3FileSystem.call_s3

    async def calling_with_hold(self, method, *args, **kwargs):
        hold_before(method, kwargs)
        return await call_async(self, method, *args, **kwargs)

    def blocking_with_hold(self, method, *args, **kwargs):
        hold_before(method, kwargs)
        return call_blocking(self, method, *args, **kwargs)

    s3fs.S3FileSystem._call_s3 = calling_with_hold
    s3fs.S3FileSystem.call_s3 = blocking_with_hold


if __name__ == "__main__":
    # As a terminal starts a command: Ctrl-C interrupts it (a test runner started
    # in the background of a script may pass SIGINT on ignored).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    _install_hooks()
    _note("s")
    from fennimar.__main__ import main

    sys.exit(main(sys.argv[1:]))
elif os.environ.get(PREFIX + "NOTES_PATH"):
    # Imported as the main module of the job's fork server: its workers get the hooks too.
    _install_hooks()
