"""A local path as a place (place.py): a file is put in place by a rename in
its directory, the output is locked by flock, and an input is known by its
size and modification time, or failing those by the sha256 of its bytes.

The lock: a job holds an advisory lock (flock) on a file in its output
directory for its whole run, with its pid written inside for the message a
second job gets. The kernel drops the lock when the holder dies, however it
dies, so a lock file left by a killed job is simply taken over. Forked
workers share the lock while they live; they die with their parent.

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
import glob
import hashlib
import os
from dataclasses import dataclass
from pathlib import Path, PosixPath
from stat import S_ISREG

from ..integrity import sha256_of_file
from ..writers import write_atomically
from .errors import CorpusError
from .jsonl_reader import LineRange
from .storage import LOCK_NAME, OutputLock
from .writers import PARTIAL_SUFFIX


class LocalPath(PosixPath):
    """A file or directory on this machine (or on a file system mounted here)."""

    # ---- an input

    def expand(self, output, is_input) -> list[LocalPath]:
        text = os.fspath(self)
        if glob.has_magic(text) and not os.path.lexists(text):
            # A name that exists is that file, whatever its characters ("br[1].jsonl").
            matches = [m for m in sorted(glob.glob(text, recursive=True))
                       if output is None or not output.contains(LocalPath(m))]
            if not matches:
                raise CorpusError(f"fennimar: no input matches {text}" +
                                  (f" outside the output directory {output}" if output is not None else ""))
            paths = [m for m in matches if os.path.isfile(m) and is_input(m)]
        else:
            if not self.exists():
                raise CorpusError(f"fennimar: no input file {text}")
            if self.is_dir():
                raise CorpusError(f"fennimar: {text} is a directory (give its files, or a glob such as {text}/*.jsonl)")
            if not is_input(self.name):
                raise CorpusError(f"fennimar: {text}: unknown input format (expected .jsonl, .jsonl.gz, "
                                  f".jsonl.zst, .parquet or .txt)")
            paths = [text]
        return [LocalPath(os.path.abspath(p)) for p in paths]

    @property
    def tree_path(self) -> Path:
        return self

    def open_read(self):
        return open(self, "rb")  # noqa: SIM115 - the caller closes it

    @contextlib.contextmanager
    def arrow_source(self):
        yield self  # pyarrow's own file reads it without a Python call per read

    def input_stamp(self, span) -> dict:
        info = self.stat()
        return {"input_bytes": info.st_size, "input_mtime_ns": info.st_mtime_ns,
                "input_sha256": self.span_sha256(span), "input_etag": None}

    def still_as_stamped(self, stamp: dict) -> bool:
        return True  # a local input is read once; its stamp was taken before

    def matches_record(self, record, span) -> bool:
        info = self.stat()
        if info.st_size != record.input_bytes:
            return False
        # A file touched but not changed is still the same input.
        return info.st_mtime_ns == record.input_mtime_ns or self.span_sha256(span) == record.input_sha256

    def span_sha256(self, span) -> str:
        """The identity of the bytes a task reads (`span`, an InputSpan; None: all of
        them): the whole file's sha256, or that of its row groups' bytes, or of the
        lines that start in its range."""
        if span is None or span.whole_file:
            return sha256_of_file(self)
        h = hashlib.sha256()
        start, stop = span.byte_range
        with open(self, "rb") as f:
            if span.row_groups is None:
                lines = LineRange(f, start, stop)
                for block in iter(lambda: lines.read(1 << 20), b""):
                    h.update(block)
            else:
                f.seek(start)
                left = stop - start
                while left > 0 and (block := f.read(min(left, 1 << 20))):
                    h.update(block)
                    left -= len(block)
        return h.hexdigest()

    def holds_recorded(self, recorded: dict) -> bool:
        info = os.stat(self, follow_symlinks=False)
        if not S_ISREG(info.st_mode) or info.st_size != recorded["bytes"]:
            return False
        return sha256_of_file(self) == recorded["sha256"]

    def identity(self):
        """Device and inode: the same file however it is reached (links, other names)."""
        try:
            info = os.stat(self)
        except OSError:
            return None
        return (info.st_dev, info.st_ino)

    # ---- an output directory

    output_noun = "output directory"

    def prepare_output(self) -> None:
        if os.path.lexists(self) and not self.is_dir():
            if self.is_symlink():
                raise CorpusError(f"fennimar: the output {self} is a symbolic link that leads nowhere "
                                  f"(to a missing file, or in a loop)")
            raise CorpusError(f"fennimar: the output {self} exists and is not a directory")
        try:
            self.mkdir(parents=True, exist_ok=True)
            probe = self / f".fennimar-write-test{PARTIAL_SUFFIX}"
            probe.write_bytes(b"")
            probe.unlink()
        except OSError as exc:
            raise CorpusError(f"fennimar: cannot write into the output directory {self}: {exc.strerror}") from None

    def lock(self) -> FlockLock:
        return FlockLock(self)

    def log(self, name: str) -> FileLog:
        return FileLog(self / name)

    def names_matching(self, pattern: str) -> list[str]:
        root = glob.escape(str(self)) + "/"
        return sorted(Path(m).relative_to(self).as_posix() for m in glob.glob(root + pattern))

    def existing(self, targets: list[LocalPath]) -> set[LocalPath]:
        return {target for target in targets if os.path.lexists(target)}

    def contains(self, path: LocalPath) -> bool:
        root = os.path.realpath(self)
        return os.path.commonpath([root, os.path.realpath(path)]) == root

    def regular_files(self, names: list[str]) -> list[LocalPath]:
        found = []
        for name in names:
            path = self / name
            try:
                info = os.lstat(path)
            except FileNotFoundError:
                continue
            except OSError as exc:
                raise CorpusError(f"fennimar: cannot inspect {path}: {exc.strerror}") from None
            if not S_ISREG(info.st_mode):
                raise CorpusError(f"fennimar: {path} is not a regular file; nothing was deleted "
                                  f"(remove the old output yourself)")
            found.append(path)
        return found

    @contextlib.contextmanager
    def staging(self):
        yield self  # files are finished beside their names, then renamed over them

    def publish(self, parts: list[tuple[Path, str]], check) -> dict[str, dict]:
        check()
        for tmp, name in parts:
            os.replace(tmp, self / name)
        _sync_directory(self)
        return {}

    def remove_partials(self, whole_file_names: tuple[str, ...]) -> None:
        # The job's whole files (the manifest, the data-args file) are written through
        # a temporary beside them; a kill between its creation and the rename leaves it.
        whole_file_temporaries = [path for name in whole_file_names for path in self.glob(f".{name}.*.tmp")]
        for path in [*self.rglob(f".*{PARTIAL_SUFFIX}"), *whole_file_temporaries]:
            path.unlink(missing_ok=True)

    # ---- a file of the output

    def save_whole(self, data: bytes) -> None:
        write_atomically(self, data)


def _sync_directory(path: Path) -> None:
    with contextlib.suppress(OSError):
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


class FileLog:
    """A log in a local file: one line per record, appended and synced."""

    def __init__(self, path: LocalPath):
        self.path = path
        self._file = None

    def append(self, stem: str, line: bytes) -> None:
        if self._file is None:
            self._file = open(self.path, "ab")  # noqa: SIM115 - kept open for the job's records
        self._file.write(line)
        self._file.flush()
        os.fdatasync(self._file.fileno())

    def lines(self) -> list[tuple[Path, bytes, int]]:
        """(where, line, line number) of every whole line; FileNotFoundError when there is no log."""
        data = self.path.read_bytes()
        # The last line has no newline when a crash cut it short: that record was never made.
        return [(self.path, line, number) for number, line in enumerate(data.split(b"\n")[:-1], 1)]

    def clear(self) -> None:
        if self._file is not None:
            self._file.close()
            self._file = None
        self.path.unlink(missing_ok=True)


class FlockLock(OutputLock):
    def __init__(self, output: LocalPath):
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

    def guard(self) -> FlockGuard:
        """What a worker checks before each of its writes."""
        info = os.fstat(self._fd)
        return FlockGuard(str(self.path), info.st_dev, info.st_ino)

    def release(self) -> None:
        if self._fd is None:
            return
        # Removed while still locked, so that no other job locks it in between.
        with contextlib.suppress(FileNotFoundError):
            self.path.unlink()
        os.close(self._fd)
        self._fd = None


@dataclass(frozen=True)
class FlockGuard:
    """The lock file and the identity of the file locked; travels with each task."""

    path: str
    device: int
    inode: int

    def check(self, output=None) -> None:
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
