"""manifest.json: what a job is (encoding, vocabulary digest, options) and
which of its tasks are done.

The manifest is written whole (through a temporary file and a rename, or one
PUT) when a job starts and when it ends. In between, each finished task adds
its record to the manifest's log (LOG_NAME beside it: a file appended to and
synced, or in an object store one object per record), so that a task costs
the same whether it is the 10th or the 100,000th. The log is folded into the
manifest at the end, and on resume, so after a crash manifest and log
together list exactly the tasks whose files were complete. A task's record
("shards", by the task's name) holds its input's identity, its counts, its
files' sizes and sha256, and under "outputs" the documents and tokens of each
output shard it wrote. It holds no time stamps: the same job gives the same
manifest. While tasks are being written it also names their files under
"writing" (a glob for a task that writes a shard per --shard-size tokens),
so that a resumed job knows the files a killed run may have put in place
without recording them as its own.

Nothing in it is trusted on resume: a malformed manifest or log record is
refused (a log's last line cut short by a crash is a record never made), and
a task counts as done only when its part of the input is unchanged and every
output file it records is there with the recorded size and sha256. In an
object store an input's identity is its ETag, and an output object counts
when its size and ETag are the recorded ones (nothing is downloaded).
"""

from __future__ import annotations

import hashlib
import json
import os
from dataclasses import dataclass, field
from pathlib import Path
from stat import S_ISREG

from ..integrity import sha256_of_file
from .cutting import InputSpan, span_sha256
from .errors import CorpusError
from .rollover import expand_file_names, recorded_task_files, task_files
from .storage import ObjectPath, save_whole
from .task_record import TaskRecord, record_problem, shown
from .trainer_files import trainer_files
from .writers import FORMATS

MANIFEST_NAME = "manifest.json"
# The records of tasks finished since the manifest was last written whole.
LOG_NAME = "manifest.log"
MANIFEST_VERSION = 1


@dataclass
class Manifest:
    job: dict
    tasks: dict[str, TaskRecord] = field(default_factory=dict)
    writing: list[str] = field(default_factory=list)  # files of tasks started and not yet recorded

    def to_json(self) -> str:
        writing = {"writing": sorted(self.writing)} if self.writing else {}
        return json.dumps({"manifest_version": MANIFEST_VERSION, **self.job,
                           "shards": {stem: record.to_json() for stem, record in self.tasks.items()}, **writing},
                          indent=2, sort_keys=True, ensure_ascii=False) + "\n"

    def save(self, output_dir: Path) -> None:
        save_whole(output_dir / MANIFEST_NAME, self.to_json().encode())

    def fold(self, records: list[tuple[str, TaskRecord]]) -> None:
        """Takes in the log's records: their tasks are done, their files no longer being written."""
        for stem, record in records:
            self.tasks[stem] = record
        fmt = self.output_format()
        done = set()
        for stem, record in records:
            done.update(record.files)
            if fmt in FORMATS:
                done.update(task_files(fmt, stem))
        self.writing = [name for name in self.writing if name not in done]

    def same_job(self, other_job: dict) -> bool:
        """Same encoding, vocabulary and options (another fennimar version may resume)."""
        keys = ("encoding", "vocabulary_sha256", "options")
        return all(self.job.get(k) == other_job.get(k) for k in keys)

    def output_format(self) -> str | None:
        options = self.job.get("options")
        return options.get("format") if isinstance(options, dict) else None

    def recorded_files(self, output_dir: Path) -> set[str]:
        """Every file name the manifest says this job wrote or was writing (the
        globs of tasks writing a number of shards matched in `output_dir`)."""
        names = set(expand_file_names(output_dir, self.writing)) | set(trainer_files(self.output_format()))
        for record in self.tasks.values():
            names.update(record.files)
        return names

    def task_is_done(self, stem: str, input_path: Path, output_dir: Path, span=None) -> bool:
        """Whether the recorded task `stem` is complete and was made from the input (or
        its `span`, an InputSpan) as it is now."""
        record = self.tasks.get(stem)
        fmt = self.output_format()
        if record is None or fmt not in FORMATS:
            return False
        expected = recorded_task_files(fmt, stem, record)
        if expected is None or sorted(record.files) != sorted(expected):
            return False
        try:
            info = input_path.stat()
            if info.st_size != record.input_bytes:
                return False
            span = span or InputSpan((0, info.st_size), info.st_size)
            if isinstance(input_path, ObjectPath):
                if info.etag is None or info.etag != record.input_etag:
                    return False
            elif info.st_mtime_ns != record.input_mtime_ns and span_sha256(input_path, span) != record.input_sha256:
                return False
            if isinstance(output_dir, ObjectPath):
                return _objects_are_recorded(record.files, output_dir)
            for name, recorded in record.files.items():
                path = output_dir / name
                stat = os.stat(path, follow_symlinks=False)
                if not S_ISREG(stat.st_mode) or stat.st_size != recorded["bytes"]:
                    return False
                if sha256_of_file(path) != recorded["sha256"]:
                    return False
        except (OSError, CorpusError):
            return False
        return True


def _objects_are_recorded(files: dict[str, dict], output_dir: ObjectPath) -> bool:
    """Whether every recorded object is there with its recorded size and ETag."""
    for name, recorded in files.items():
        info = (output_dir / name).stat()
        if info.st_size != recorded["bytes"] or info.etag is None or info.etag != recorded.get("etag"):
            return False
    return True


def load_manifest(output_dir: Path) -> Manifest | None:
    """The manifest in `output_dir` with its log folded in, None when there is none;
    CorpusError when either is unreadable or malformed."""
    path = output_dir / MANIFEST_NAME
    try:
        data = json.loads(path.read_bytes().decode("utf-8"))
        problem = _malformation(data)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as exc:
        problem = getattr(exc, "strerror", None) or str(exc)
    if problem:
        raise CorpusError(f"fennimar: cannot read {path} ({problem}); use --overwrite")
    tasks = data.pop("shards")
    writing = data.pop("writing", [])
    data.pop("manifest_version")
    manifest = Manifest(data, {stem: TaskRecord.from_json(record) for stem, record in tasks.items()}, writing)
    manifest.fold(manifest_log(output_dir).records())
    return manifest


class _FileLog:
    """The log of a local output: one JSON line per record, appended and synced."""

    def __init__(self, output_dir: Path):
        self.path = output_dir / LOG_NAME
        self._file = None

    def append(self, stem: str, record: TaskRecord) -> None:
        try:
            if self._file is None:
                self._file = open(self.path, "ab")  # noqa: SIM115 - kept open for the job's records
            self._file.write(_log_line(stem, record))
            self._file.flush()
            os.fdatasync(self._file.fileno())
        except OSError as exc:
            raise CorpusError(f"fennimar: cannot save {self.path}: {exc.strerror or exc} "
                              f"(finished shards are kept; run the same command again to resume)") from None

    def records(self) -> list[tuple[str, TaskRecord]]:
        try:
            data = self.path.read_bytes()
        except FileNotFoundError:
            return []
        except OSError as exc:
            raise CorpusError(f"fennimar: cannot read {self.path} ({exc.strerror}); use --overwrite") from None
        lines = data.split(b"\n")
        # The last line has no newline when a crash cut it short: that record was never made.
        return [_log_entry(self.path, line, number) for number, line in enumerate(lines[:-1], 1)]

    def clear(self) -> None:
        if self._file is not None:
            self._file.close()
            self._file = None
        self.path.unlink(missing_ok=True)


class _ObjectLog:
    """The log of an output in an object store, which cannot append: an object per record."""

    def __init__(self, output_dir: ObjectPath):
        self.prefix = output_dir / LOG_NAME

    def append(self, stem: str, record: TaskRecord) -> None:
        save_whole(self.prefix / f"{hashlib.sha256(stem.encode()).hexdigest()[:32]}.json", _log_line(stem, record))

    def records(self) -> list[tuple[str, TaskRecord]]:
        names = sorted(self.prefix.names_below())
        return [_log_entry(self.prefix / name, (self.prefix / name).read_bytes(), 1) for name in names]

    def clear(self) -> None:
        self.prefix.unlink_below()


def manifest_log(output_dir: Path | ObjectPath) -> _FileLog | _ObjectLog:
    return _ObjectLog(output_dir) if isinstance(output_dir, ObjectPath) else _FileLog(output_dir)


def _log_line(stem: str, record: TaskRecord) -> bytes:
    return json.dumps({"shard": stem, "record": record.to_json()}, sort_keys=True, ensure_ascii=False).encode() + b"\n"


def _log_entry(where, line: bytes, number: int) -> tuple[str, TaskRecord]:
    try:
        entry = json.loads(line.decode("utf-8"))
        problem = None if isinstance(entry, dict) and isinstance(entry.get("shard"), str) else "not a record"
        problem = problem or record_problem(entry.get("record"))
    except ValueError as exc:
        problem = str(exc)
    if problem:
        raise CorpusError(f"fennimar: cannot read {where} (line {number}: {problem}); use --overwrite")
    return entry["shard"], TaskRecord.from_json(entry["record"])


_TOP_LEVEL = {"encoding": (str, "a string"), "vocabulary_sha256": (str, "a string"),
              "options": (dict, "an object"), "shards": (dict, "an object")}


def _malformation(data) -> str | None:
    """What makes `data` no manifest of this version, or None."""
    if not isinstance(data, dict):
        return f"a JSON {type(data).__name__}, not an object"
    if data.get("manifest_version") != MANIFEST_VERSION:
        return f"manifest_version {shown(data.get('manifest_version'))}, not {MANIFEST_VERSION}"
    for key, (kind, what) in _TOP_LEVEL.items():
        if not isinstance(data.get(key), kind):
            return f'"{key}" is {shown(data.get(key))}, not {what}'
    writing = data.get("writing", [])
    if not (isinstance(writing, list) and all(isinstance(name, str) for name in writing)):
        return '"writing" is not a list of file names'
    for stem, record in data["shards"].items():
        problem = record_problem(record)
        if problem:
            return f'shard "{stem}" {problem}'
    return None
