"""A corpus job: inputs in, cut into tasks (cutting.py), each task's output
shards out (rollover.py), a manifest, and resumption of an interrupted job."""

from __future__ import annotations

import contextlib
import glob
import os
import resource
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field, replace
from pathlib import Path

from ..chat_columns import MESSAGES_FIELD, chat_settings, check_settings
from ..extras import corpus_module
from .cutting import cut_inputs
from .errors import CorpusError
from .manifest import MANIFEST_NAME, Manifest, load_manifest, manifest_log
from .object_lock import ObjectLock
from .options import DEFAULT_SPLIT_BYTES, JobOptions, require_count
from .output_lock import LOCK_NAME, OutputLock
from .readers import DEFAULT_BATCH_BYTES, input_kind, shard_stem
from .replacing import files_to_remove, is_inside, refuse_replacing
from .rollover import expand_file_names, rolls_over, task_file_names
from .storage import (ObjectPath, as_path, is_pattern, is_remote, parse_storage_options, scheme_of,
                      set_storage_options, storage_environment, storage_options)
from .task import Task
from .task_record import TaskRecord
from .trainer_files import MEGATRON_DATA_ARGS, refuse_unreadable_trainer_files, trainer_files, write_megatron_data_args
from .writers import PARTIAL_SUFFIX, resolve_dtype

ENGINES = ("local", "ray")
# Begin-of-sequence tokens of the encodings that have one.
BOS_TOKENS = ("<|begin_of_text|>", "<s>", "<|startoftext|>")


@dataclass
class Summary:
    """What a job did. Counts cover every task of the job, done now or before;
    the rates cover the work of this run (`input_bytes_run`, `tokens_run`)
    over its wall time, and `cpu_seconds` is the CPU time of this run, the
    workers' included."""

    output: str
    tasks: int = 0  # an input file, or a part of one
    tasks_skipped: int = 0
    output_shards: int = 0
    documents: int = 0
    tokens: int = 0
    input_bytes: int = 0
    bad_documents: int = 0
    surrogates_replaced: int = 0
    seconds: float = 0.0
    cpu_seconds: float = 0.0
    input_bytes_run: int = 0
    tokens_run: int = 0
    files: list[str] = field(default_factory=list)

    @property
    def megabytes_per_second(self) -> float:
        return self.input_bytes_run / 1e6 / self.seconds if self.seconds > 0 else 0.0

    @property
    def tokens_per_second(self) -> float:
        return self.tokens_run / self.seconds if self.seconds > 0 else 0.0

    def line(self) -> str:
        skipped = f" ({self.tasks_skipped:,} already done)" if self.tasks_skipped else ""
        bad = f", {self.bad_documents:,} bad documents skipped" if self.bad_documents else ""
        return (f"fennimar: {_counted(self.tasks, 'task')}{skipped} -> {_counted(self.output_shards, 'output shard')}, "
                f"{self.documents:,} documents, {self.tokens:,} tokens from {self.input_bytes / 1e6:,.1f} MB{bad}; "
                f"{self.megabytes_per_second:,.1f} MB/s, {self.tokens_per_second:,.0f} tokens/s, "
                f"{self.seconds:.1f} s wall, {self.cpu_seconds:.1f} s CPU -> {self.output}")


def _counted(n: int, noun: str) -> str:
    return f"{n:,} {noun}" + ("" if n == 1 else "s")


def expand_inputs(inputs: list[str | os.PathLike[str]],
                  output: Path | ObjectPath | None = None) -> list[Path | ObjectPath]:
    """Files, objects and globs (sorted within each pattern), in the order given, each once.

    A glob never matches files inside `output`: a job does not read its own output.
    """
    found: dict[Path | ObjectPath, None] = {}
    output_root = os.path.realpath(output) if isinstance(output, Path) else None
    for item in inputs:
        text = str(item) if isinstance(item, ObjectPath) else os.fspath(item)
        if scheme_of(text) == "file":
            text = os.fspath(as_path(text))
        if is_remote(text):
            paths = _expand_remote(as_path(text), output)
        elif is_pattern(text):
            matches = [m for m in sorted(glob.glob(text, recursive=True))
                       if output_root is None or not is_inside(output_root, m)]
            if not matches:
                raise CorpusError(f"fennimar: no input matches {text}" +
                                  (f" outside the output directory {output}" if output is not None else ""))
            paths = [Path(m) for m in matches if os.path.isfile(m) and input_kind(m)]
        else:
            path = Path(text)
            if not path.exists():
                raise CorpusError(f"fennimar: no input file {text}")
            if path.is_dir():
                raise CorpusError(f"fennimar: {text} is a directory (give its files, or a glob such as {text}/*.jsonl)")
            if input_kind(path) is None:
                raise CorpusError(f"fennimar: {text}: unknown input format (expected .jsonl, .jsonl.gz, "
                                  f".jsonl.zst, .parquet or .txt)")
            paths = [path]
        for p in paths:
            found.setdefault(p if isinstance(p, ObjectPath) else Path(os.path.abspath(p)), None)
    if not found:
        raise CorpusError("fennimar: no input files")
    return list(found)


def _expand_remote(path: ObjectPath, output: Path | ObjectPath | None) -> list[ObjectPath]:
    """The objects a URI names: itself, or what it matches as a glob."""
    pattern = is_pattern(path)
    where = path.prefix() if pattern else path
    if isinstance(output, ObjectPath) and where.contains(output):
        raise CorpusError(f"fennimar: the output {output} is inside the input prefix {where}; "
                          f"choose an output outside it")
    if not pattern:
        path.stat()  # a missing object, bucket or credentials fail here, naming the URI
        if input_kind(path.name) is None:
            raise CorpusError(f"fennimar: {path}: unknown input format (expected .jsonl, .jsonl.gz, "
                              f".jsonl.zst, .parquet or .txt)")
        return [path]
    matches = [m for m in path.glob() if input_kind(m.name)]
    if not matches:
        raise CorpusError(f"fennimar: no input matches {path}")
    return matches


def _tree_path(path: Path | ObjectPath):
    """Where an input sits in its tree of folders: an object by its key."""
    return path.posix if isinstance(path, ObjectPath) else path


def input_stems(paths: list[Path | ObjectPath]) -> list[str]:
    """Output names mirroring the inputs' paths below their common directory."""
    common = os.path.commonpath([_tree_path(p).parent for p in paths])
    stems = [(_tree_path(p).parent.relative_to(common) / shard_stem(p.name)).as_posix() for p in paths]
    seen: dict[str, Path] = {}
    for stem, path in zip(stems, paths):
        if stem in seen:
            raise CorpusError(f"fennimar: {seen[stem]} and {path} would both be written to the shard {stem}")
        seen[stem] = path
    return stems


def _prepare_output(output: Path | ObjectPath) -> None:
    if isinstance(output, ObjectPath):
        output.check_writable()
        return
    if os.path.lexists(output) and not output.is_dir():
        if output.is_symlink():
            raise CorpusError(f"fennimar: the output {output} is a symbolic link that leads nowhere "
                              f"(to a missing file, or in a loop)")
        raise CorpusError(f"fennimar: the output {output} exists and is not a directory")
    try:
        output.mkdir(parents=True, exist_ok=True)
        probe = output / f".fennimar-write-test{PARTIAL_SUFFIX}"
        probe.write_bytes(b"")
        probe.unlink()
    except OSError as exc:
        raise CorpusError(f"fennimar: cannot write into the output directory {output}: {exc.strerror}") from None


def _remove_partials(output: Path | ObjectPath) -> None:
    """Deletes what an interrupted run left under temporary names."""
    if isinstance(output, ObjectPath):
        # Shards are staged on local disk and each object put whole: a killed
        # upload left only an unfinished multipart upload.
        output.abort_uploads()
        return
    # The job's whole files (the manifest, the data-args file) are written through
    # a temporary beside them; a kill between its creation and the rename leaves it.
    whole_file_temporaries = [path for name in (MANIFEST_NAME, MEGATRON_DATA_ARGS) for path in output.glob(f".{name}.*.tmp")]
    for path in [*output.rglob(f".*{PARTIAL_SUFFIX}"), *whole_file_temporaries]:
        path.unlink(missing_ok=True)


def _special_id(tok, text: str) -> int | None:
    if text not in tok.special_tokens_set:
        return None
    return tok.encode_single_token(text)


def _marker_ids(tok, append_eos: bool, prepend_bos: bool, eos_id: int | None, bos_id: int | None):
    eos = bos = None
    if append_eos:
        if eos_id is None:
            try:
                eos_id = tok.eot_token
            except (KeyError, ValueError):
                raise CorpusError(f"fennimar: {tok.name} has no end-of-text token; give its id with --eos-id") from None
        eos = eos_id
    if prepend_bos:
        if bos_id is None:
            bos_id = next((i for i in (_special_id(tok, t) for t in BOS_TOKENS) if i is not None), None)
            if bos_id is None:
                raise CorpusError(f"fennimar: {tok.name} has no begin-of-text token; give its id with --bos-id")
        bos = bos_id
    for what, value in (("--eos-id", eos), ("--bos-id", bos)):
        if value is not None and not 0 <= value < min(tok.n_vocab, 2**31):
            raise CorpusError(f"fennimar: {what} {value} is not a token id of {tok.name} (0..{tok.n_vocab - 1})")
    return bos, eos


class _Display:
    """A tqdm bar on a terminal (documents, MB, tokens/s, ETA); nothing elsewhere."""

    def __init__(self, total_bytes: int, enabled: bool):
        self.bar = None
        self.documents = self.tokens = 0
        self.start = time.perf_counter()
        if enabled and sys.stderr.isatty():
            tqdm = corpus_module("tqdm").tqdm

            # No monitor thread: a process with one thread can fork its workers.
            tqdm.monitor_interval = 0
            self.bar = tqdm(total=total_bytes, unit="B", unit_scale=True, unit_divisor=1000,
                            desc="tokenizing", dynamic_ncols=True, file=sys.stderr)

    def __call__(self, documents: int, input_bytes: int, tokens: int) -> None:
        self.documents += documents
        self.tokens += tokens
        if self.bar is not None:
            elapsed = max(1e-9, time.perf_counter() - self.start)
            self.bar.set_postfix_str(f"{self.documents:,} docs, {self.tokens / elapsed:,.0f} tokens/s", refresh=False)
            self.bar.update(input_bytes)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def tokenize(
    inputs: list[str | os.PathLike[str]] | str | os.PathLike[str],
    output: str | os.PathLike[str],
    encoding: str = "cl100k_base",
    *,
    format: str = "parquet",  # noqa: A002 - the command line's name
    field: str | None = None,
    column: str | None = None,
    keep: tuple[str, ...] | list[str] = (),
    append_eos: bool = False,
    prepend_bos: bool = False,
    eos_id: int | None = None,
    bos_id: int | None = None,
    allow_special: bool = False,
    skip_bad: bool = False,
    workers: int | None = None,
    engine: str = "local",
    ray_address: str | None = None,
    overwrite: bool = False,
    progress: bool = True,
    data_dir: str | os.PathLike[str] | None = None,
    batch_bytes: int = DEFAULT_BATCH_BYTES,
    shard_size: int | None = None,
    shuffle: int | None = None,
    dtype: str = "auto",
    split_bytes: int = DEFAULT_SPLIT_BYTES,
    storage_options: dict | list[str] | None = None,
    chat=None,
) -> Summary:
    """Tokenizes every document of `inputs` into output shards in `output`.

    Inputs are files or globs of .jsonl, .jsonl.gz, .jsonl.zst, .parquet and
    .txt (globs skip files inside `output`); a big Parquet or uncompressed
    jsonl file is cut into tasks of about `split_bytes` that run on all
    workers. Each task writes one output shard, or with `shard_size` a new
    one every `shard_size` tokens or so; `shuffle` (a seed) shuffles the
    documents of every output shard. `format` is "parquet", "megatron" or
    "bin"; `dtype` ("auto", "uint16", "uint32", "int32") is the token type
    of the last two. Running the same call again resumes an interrupted
    job; a different encoding or options into the same output is refused
    unless `overwrite`. A job never writes over one of its inputs or over a
    file its manifest does not record, and only one job at a time writes
    into an output directory. Raises CorpusError on bad input (naming the
    file and line) unless `skip_bad`.

    Inputs and `output` may be URIs (s3://, gs://, hf://, file://);
    `storage_options` (a dict, or "KEY=VALUE" strings) go to the object
    store's file system (fsspec), beside the store's usual environment
    (AWS_ENDPOINT_URL, AWS_ACCESS_KEY_ID, ...).
    """
    from ..paths import default_data_dir
    from ..registry import get_encoding
    from .encoding_files import read_encoding_files, vocabulary_digest

    started = time.perf_counter()
    corpus_module("pyarrow")  # missing here, not in a worker halfway through the job
    cpu_started = _cpu_seconds()
    if engine not in ENGINES:
        raise CorpusError(f"fennimar: unknown engine {engine!r} (expected one of {', '.join(ENGINES)})")
    if workers is not None:
        require_count("--workers", workers)
    try:
        chat = chat_settings(chat)
    except ValueError as exc:
        raise CorpusError(str(exc)) from None
    field = field or (MESSAGES_FIELD if chat is not None else "text")
    options = JobOptions(format=format, field=field, column=column or field, keep=tuple(keep),
                         allow_special=allow_special, skip_bad=skip_bad, batch_bytes=batch_bytes,
                         split_bytes=split_bytes, shard_size=shard_size, shuffle=shuffle, chat=chat)
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    if not isinstance(storage_options, dict):
        storage_options = parse_storage_options(storage_options)
    set_storage_options(storage_options)
    output = as_path(output)
    paths = expand_inputs(list(inputs), output)
    stems = input_stems(paths)
    refuse_unreadable_trainer_files(output, stems, options.format)
    directory = Path(data_dir) if data_dir is not None else default_data_dir()
    try:
        tok = get_encoding(encoding, directory)
    except Exception as exc:  # noqa: BLE001 - the module's own message names the problem
        raise CorpusError(f"fennimar: cannot open the encoding {encoding}: {exc}") from None
    if chat is not None:
        try:
            check_settings(tok, chat)
        except ValueError as exc:
            raise CorpusError(str(exc)) from None
    bos, eos = _marker_ids(tok, append_eos, prepend_bos, eos_id, bos_id)
    largest_id = max([tok.n_vocab - 1, *(i for i in (bos, eos) if i is not None)])
    options = replace(options, bos_id=bos, eos_id=eos, dtype=resolve_dtype(dtype, format, largest_id))
    files = read_encoding_files(encoding, directory)
    job = {"encoding": encoding, "vocabulary_sha256": vocabulary_digest(encoding, files),
           "fennimar_version": _version(), "options": options.manifest_entry()}

    _prepare_output(output)
    lock = ObjectLock(output, LOCK_NAME) if isinstance(output, ObjectPath) else OutputLock(output)
    with lock:
        manifest, all_tasks, tasks, summary = _plan(paths, stems, output, job, options, overwrite, workers,
                                                    lock.guard())
        manifest.writing = [name for t in tasks for name in task_file_names(t.stem, options)]
        log = manifest_log(output)
        # Every write below first checks that this job still holds the lock.
        lock.check()
        manifest.save(output)  # the log's records, if any, are folded in: the log starts anew
        log.clear()
        unfinished = {t.stem: t for t in tasks}
        tasks_cpu = 0.0

        def on_done(task: Task, record: TaskRecord) -> None:
            nonlocal tasks_cpu
            tasks_cpu += record.cpu_seconds
            summary.input_bytes_run += task.input_bytes
            summary.tokens_run += record.tokens
            manifest.tasks[task.stem] = record
            del unfinished[task.stem]
            lock.check()
            log.append(task.stem, record)

        def fold_log() -> None:
            """The manifest written whole again, with every record; the log emptied."""
            manifest.writing = [name for t in unfinished.values() for name in task_file_names(t.stem, options)]
            lock.check()
            manifest.save(output)
            log.clear()

        display = _Display(sum(t.input_bytes for t in tasks), progress)
        try:
            if engine == "ray":
                run_ray_engine(tasks, encoding, job["vocabulary_sha256"], files, ray_address, on_done, display)
                in_process = False
            else:
                from .local import run_local

                in_process = run_local(tasks, encoding, str(directory), workers or len(os.sched_getaffinity(0)),
                                       on_done, display)
        except BaseException:
            # The error is what to report; a log left unfolded is folded on resume.
            with contextlib.suppress(Exception):
                fold_log()
            raise
        finally:
            display.close()
        lock.check()
        _remove_partials(output)  # left by workers that died and were retried
        fold_log()
        records = [manifest.tasks[t.stem] for t in all_tasks]
        if options.format == "megatron":
            lock.check()
            write_megatron_data_args(output, records)

    for record in records:
        summary.documents += record.documents
        summary.tokens += record.tokens
        summary.bad_documents += record.bad_documents
        summary.surrogates_replaced += record.surrogates_replaced
        summary.output_shards += record.output_shards
        summary.files.extend(record.files)
    summary.files += trainer_files(options.format)
    summary.seconds = time.perf_counter() - started
    # Workers in other processes report their own CPU time; in this process it is already counted.
    summary.cpu_seconds = _cpu_seconds() - cpu_started + (0.0 if in_process else tasks_cpu)
    return summary


def _cpu_seconds() -> float:
    """CPU time of this process (user and system)."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    return own.ru_utime + own.ru_stime


def _plan(paths: list[Path | ObjectPath], stems: list[str], output: Path | ObjectPath, job: dict, options: JobOptions, overwrite: bool,
          workers: int | None, lock_guard=None) -> tuple[Manifest, list[Task], list[Task], Summary]:
    """The manifest to continue, every task, the tasks still to do and the summary so far.

    Checks everything the job would delete or replace before it touches a
    file; then deletes the old job's files (with `overwrite`) and what an
    interrupted run left under temporary names.
    """
    output_dir = str(output) if isinstance(output, ObjectPath) else str(output.resolve())
    all_tasks = [Task(input=str(path), stem=name, output_dir=output_dir, options=options, span=span,
                      lock_guard=lock_guard, **_storage_for(path, output))
                 for path, name, span in cut_inputs(paths, stems, options.split_bytes)]
    targets = [output / name for t in all_tasks for name in expand_file_names(output, task_file_names(t.stem, options))]
    targets += [output / name for name in trainer_files(options.format)]
    try:
        manifest = load_manifest(output)
        recorded = {output / name for name in manifest.recorded_files(output)} if manifest is not None else set()
    except CorpusError:
        if not overwrite:
            raise
        # An unreadable manifest's names cannot be trusted: nothing is deleted,
        # and only the files this job itself writes may be replaced.
        manifest, recorded = None, set(targets)
    if manifest is not None and not overwrite and not manifest.same_job(job):
        raise CorpusError(
            f"fennimar: {output} holds the output of another job (encoding {manifest.job.get('encoding')}, "
            f"options {manifest.job.get('options')}); use --overwrite to replace it"
        )
    removals = files_to_remove(manifest, output) if overwrite and manifest is not None else []
    refuse_replacing(paths, [*removals, *targets], recorded, output)

    for path in removals:
        path.unlink(missing_ok=True)
    if manifest is None or overwrite:
        manifest = Manifest(job)
    manifest.job = job
    _remove_partials(output)

    summary = Summary(output=str(output), tasks=len(all_tasks))
    summary.input_bytes = sum(path.stat().st_size for path in paths)
    with ThreadPoolExecutor(workers or len(os.sched_getaffinity(0))) as pool:
        # Hashing the recorded outputs is most of this; hashlib runs without the GIL.
        done = list(pool.map(lambda t: manifest.task_is_done(t.stem, as_path(t.input), output, t.span), all_tasks))
    tasks = []
    for task, is_done in zip(all_tasks, done):
        if is_done:
            summary.tasks_skipped += 1
            continue
        manifest.tasks.pop(task.stem, None)
        tasks.append(task)
        if rolls_over(options):
            # A task redone may write fewer shards than an earlier run left (its input changed).
            for name in expand_file_names(output, task_file_names(task.stem, options)):
                if output / name in recorded:
                    (output / name).unlink(missing_ok=True)
    return manifest, all_tasks, tasks, summary


def _storage_for(path: Path | ObjectPath, output: Path | ObjectPath) -> dict:
    """The store options and environment a worker needs for this task (none for local files)."""
    if isinstance(path, ObjectPath) or isinstance(output, ObjectPath):
        return {"storage_options": storage_options(), "storage_environment": storage_environment()}
    return {}


def run_ray_engine(tasks, encoding, digest, files, address, on_done, display) -> None:
    from .ray_engine import run_ray

    def done(task: Task, record: TaskRecord) -> None:
        on_done(task, record)
        display(record.documents, task.input_bytes, record.tokens)

    run_ray(tasks, encoding, digest, files, address, done)


def _version() -> str:
    from _fennimar import __version__

    return __version__
