"""manifest.json: what a job is (encoding, vocabulary digest, options) and
which of its tasks are done; what a job may therefore delete or replace; and
the files a trainer reads beside the shards, written with it at the end.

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

import json
from dataclasses import dataclass, field

from .errors import CorpusError
from .place import RESUME_HINT, Place, place_of, save_whole
from .rollover import expand_file_names, is_task_file, recorded_task_files, task_files
from .task_record import TaskRecord, record_problem, shown
from .writers import FORMATS, OUTPUT_SUFFIXES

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

    def save(self, output_dir: Place) -> None:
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

    def recorded_files(self, output_dir: Place) -> set[str]:
        """Every file name the manifest says this job wrote or was writing (the
        globs of tasks writing a number of shards matched in `output_dir`)."""
        names = set(expand_file_names(output_dir, self.writing)) | set(trainer_files(self.output_format()))
        for record in self.tasks.values():
            names.update(record.files)
        return names

    def task_is_done(self, stem: str, input_path: Place, output_dir: Place, span=None) -> bool:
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
            if not input_path.matches_record(record, span):
                return False
            return all((output_dir / name).holds_recorded(recorded) for name, recorded in record.files.items())
        except (OSError, CorpusError):
            return False


def load_manifest(output_dir: Place) -> Manifest | None:
    """The manifest in `output_dir` with its log folded in, None when there is none;
    CorpusError when either is unreadable or malformed."""
    output_dir = place_of(output_dir)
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


class ManifestLog:
    """The manifest's log in an output, kept as the place keeps logs there (place.py)."""

    def __init__(self, output_dir: Place):
        self.store = output_dir.log(LOG_NAME)

    def append(self, stem: str, record: TaskRecord) -> None:
        try:
            self.store.append(stem, _log_line(stem, record))
        except CorpusError as exc:
            raise CorpusError(f"{exc} {RESUME_HINT}") from None
        except OSError as exc:
            raise CorpusError(f"fennimar: cannot save {self.store.path}: {exc.strerror or exc} {RESUME_HINT}") from None

    def records(self) -> list[tuple[str, TaskRecord]]:
        try:
            lines = self.store.lines()
        except FileNotFoundError:
            return []
        except OSError as exc:
            raise CorpusError(f"fennimar: cannot read {self.store.path} ({exc.strerror}); use --overwrite") from None
        return [_log_entry(where, line, number) for where, line, number in lines]

    def clear(self) -> None:
        self.store.clear()


def manifest_log(output_dir: Place) -> ManifestLog:
    return ManifestLog(output_dir)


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


# ---------------------------------------------------------------- what a job may delete or replace
# What a job may delete or replace in its output directory.
#
# A job puts files only under its shards' output names and deletes only what a
# manifest there records; it never writes over one of its inputs, nor over a
# file that no manifest of the job records. Everything is checked before the
# first file is touched, so a refused job has changed nothing.


def files_to_remove(manifest: Manifest, output: Place) -> list[Place]:
    """The existing files an old job's manifest records, for --overwrite to delete.

    Each must be a regular file inside `output` under a name the old job's
    naming could have given it; any other name makes this a CorpusError that
    names it (a manifest listing "../somewhere" deletes nothing).
    """
    fmt = manifest.output_format()
    named = [(name, stem) for stem, record in manifest.tasks.items() for name in record.files]
    named += [(name, None) for name in expand_file_names(output, manifest.writing)]
    named += [(name, name) for name in trainer_files(fmt)]
    for name, stem in named:
        if not _could_be_output(fmt, name, stem) or not output.contains(output / name):
            raise CorpusError(f"fennimar: {output / MANIFEST_NAME} lists {name!r}, which is no output file of a job "
                              f"in {output}; nothing was deleted (remove the old output yourself)")
    return output.regular_files([name for name, _ in named])


def _could_be_output(fmt: str | None, name: str, stem: str | None) -> bool:
    if fmt not in OUTPUT_SUFFIXES or not isinstance(name, str):
        return False
    if name.startswith("/") or any(part in ("", ".", "..") for part in name.split("/")):
        return False
    if name in trainer_files(fmt):
        return True
    if stem is not None:
        return is_task_file(fmt, stem, name)
    return any(name.endswith(suffix) and len(name) > len(suffix) for suffix in OUTPUT_SUFFIXES[fmt])


def refuse_replacing(inputs: list[Place], targets: list[Place], recorded: set[Place], output: Place) -> None:
    """Raises CorpusError when one of `targets` (files the job would write or
    delete) is one of `inputs` (the same file, however reached: place.py's
    `identity`), or exists without being in `recorded`."""
    identities = {}
    for path in inputs:
        identity = path.identity()
        if identity is not None:
            identities[identity] = path
    for target in [*targets, output / MANIFEST_NAME]:
        identity = target.identity()
        if identity is not None and identity in identities:
            raise CorpusError(f"fennimar: the output file {target} is the input {identities[identity]}; "
                              f"choose another {output.output_noun}")
    existing = output.existing(targets)
    for target in targets:
        if target not in recorded and target in existing:
            raise CorpusError(f"fennimar: {target} exists and is no output recorded in {output / MANIFEST_NAME}; "
                              f"move it away or choose another {output.output_noun}")


# ---------------------------------------------------------------- the files beside the shards a trainer reads
# Files beside the output shards that a trainer reads as they are.
#
# `megatron-data-args.txt` lists "WEIGHT PREFIX", one output shard a line, in
# the job's order: the weight is the shard's token count, so Megatron-LM's
# blend samples every token equally often, and the prefix the shard's path
# without ".bin"/".idx". Megatron-LM takes it as `--data-args-path`. Shards
# without tokens are left out: a weight of 0 adds nothing to a blend. For an
# output in an object store the prefixes are URIs: Megatron-LM reads local
# files, so a trainer that copies the shards to its disk rewrites them.
#
# Megatron-LM reads the file as `f.read().split()`, so a prefix holding
# whitespace would fall apart into words: a megatron job whose output path or
# shard names hold any is refused before it starts.

MEGATRON_DATA_ARGS = "megatron-data-args.txt"


def trainer_files(fmt: str | None) -> list[str]:
    """The files a job of output format `fmt` writes beside its shards."""
    return [MEGATRON_DATA_ARGS] if fmt == "megatron" else []


def refuse_unreadable_trainer_files(output_dir: Place, stems: list[str], fmt: str | None) -> None:
    """Refuses a megatron job whose data-args file Megatron-LM could not read
    back: one whose output path or shard names hold whitespace."""
    if fmt != "megatron":
        return
    root = output_dir.resolve()
    for where, name in (("the output path", str(root)), *(("the shard name", stem) for stem in stems)):
        if any(c.isspace() for c in name):
            raise CorpusError(f"fennimar: {where} {name!r} holds whitespace, which would split its lines in "
                              f"{MEGATRON_DATA_ARGS} (Megatron-LM reads it as words); choose names without it")


def megatron_data_args(output_dir: Place, records: list[TaskRecord]) -> str:
    root = output_dir.resolve()
    lines = []
    for record in records:
        for name, shard in (record.outputs or {}).items():
            if shard["tokens"] > 0:
                lines.append(f"{shard['tokens']} {root / name}\n")
    return "".join(lines)


def write_megatron_data_args(output_dir: Place, records: list[TaskRecord]) -> None:
    save_whole(output_dir / MEGATRON_DATA_ARGS, megatron_data_args(output_dir, records).encode())
