"""A corpus job: inputs in, cut into tasks (cutting.py), each task's output
shards out (rollover.py), a manifest, and resumption of an interrupted job."""

from __future__ import annotations

import contextlib
import os
import resource
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field, replace
from pathlib import Path

from ..chat_columns import check_settings
from ..extras import corpus_module
from .cutting import cut_inputs, input_stems
from .errors import CorpusError
from .manifest import (MANIFEST_NAME, MEGATRON_DATA_ARGS, Manifest, files_to_remove, load_manifest, manifest_log,
                       refuse_replacing, refuse_unreadable_trainer_files, trainer_files, write_megatron_data_args)
from .options import ENGINES, JobOptions, job_options, marker_ids, require_count, tokenize_signature
from .place import Place, place_of, scheme_of
from .readers import input_kind
from .rollover import expand_file_names, rolls_over, task_file_names
from .storage import forget_listings, parse_storage_options, storage_environment
from .task import Task
from .task_record import TaskRecord
from .writers import resolve_dtype

@dataclass
class Summary:
    """What a job did. Counts cover every task of the job, done now or before;
    the rates cover the work of this run (`text_bytes_run`, `tokens_run`)
    over its wall time, and `cpu_seconds` is the CPU time of this run, the
    workers' included.

    Text is counted in the UTF-8 bytes of the documents encoded (a binary
    column's values and a .txt file as their bytes; a conversation by the
    strings of its messages and tools): the work done, whatever the inputs'
    compression. `input_bytes` are the input files' own bytes. A task recorded
    by a release that did not count text is in `tasks_text_uncounted` (its
    input's bytes in `input_bytes_text_uncounted`) and not in `text_bytes`."""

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
    text_bytes: int = 0
    text_bytes_run: int = 0
    tasks_text_uncounted: int = 0
    input_bytes_text_uncounted: int = 0

    @property
    def megabytes_per_second(self) -> float:
        """MB of text a second."""
        return self.text_bytes_run / 1e6 / self.seconds if self.seconds > 0 else 0.0

    @property
    def input_megabytes_per_second(self) -> float:
        """MB of input files a second."""
        return self.input_bytes_run / 1e6 / self.seconds if self.seconds > 0 else 0.0

    @property
    def tokens_per_second(self) -> float:
        return self.tokens_run / self.seconds if self.seconds > 0 else 0.0

    def line(self) -> str:
        skipped = f" ({self.tasks_skipped:,} already done)" if self.tasks_skipped else ""
        uncounted = ""
        if self.tasks_text_uncounted:
            uncounted = (f" (besides {_counted(self.tasks_text_uncounted, 'task')} recorded by an older release, "
                         f"whose text was not counted: {self.input_bytes_text_uncounted / 1e6:,.1f} MB of input files)")
        bad = f", {self.bad_documents:,} bad documents skipped" if self.bad_documents else ""
        return (f"fennimar: {_counted(self.tasks, 'task')}{skipped} -> {_counted(self.output_shards, 'output shard')}, "
                f"{self.documents:,} documents, {self.tokens:,} tokens from {self.text_bytes / 1e6:,.1f} MB of text"
                f"{uncounted}{bad}; {self.megabytes_per_second:,.1f} MB/s of text, "
                f"{self.tokens_per_second:,.0f} tokens/s, {self.seconds:.1f} s wall, {self.cpu_seconds:.1f} s CPU "
                f"-> {self.output}")


def _counted(n: int, noun: str) -> str:
    return f"{n:,} {noun}" + ("" if n == 1 else "s")


def expand_inputs(inputs: list[str | os.PathLike[str]], output: Place | None = None,
                  storage_options: dict | None = None) -> list[Place]:
    """Files, objects and globs (sorted within each pattern), in the order given, each once.

    A glob never matches files inside `output`: a job does not read its own output.
    """
    found: dict[Place, None] = {}
    for item in inputs:
        for path in place_of(item, storage_options).expand(output, is_input=input_kind):
            found.setdefault(path, None)
    if not found:
        raise CorpusError("fennimar: no input files")
    return list(found)


class _Display:
    """A tqdm bar on a terminal; nothing elsewhere. The bar fills with the input
    read (the only total known beforehand, so the ETA), and shows the text
    encoded, in MB and MB/s as the summary counts it, documents and tokens/s."""

    def __init__(self, total_input_bytes: int, enabled: bool):
        self.bar = None
        self.documents = self.text_bytes = self.tokens = 0
        self.start = time.perf_counter()
        if enabled and sys.stderr.isatty():
            tqdm = corpus_module("tqdm").tqdm

            # No monitor thread: a process with one thread can fork its workers.
            tqdm.monitor_interval = 0
            self.bar = tqdm(total=total_input_bytes, desc="tokenizing", dynamic_ncols=True, file=sys.stderr,
                            bar_format="{desc}: {percentage:3.0f}%|{bar}| [{elapsed}<{remaining}{postfix}]")

    def __call__(self, documents: int, input_bytes: int, text_bytes: int, tokens: int) -> None:
        self.documents += documents
        self.text_bytes += text_bytes
        self.tokens += tokens
        if self.bar is not None:
            self.bar.set_postfix_str(self.status(time.perf_counter() - self.start), refresh=False)
            self.bar.update(input_bytes)

    def status(self, elapsed: float) -> str:
        elapsed = max(1e-9, elapsed)
        return (f"{self.text_bytes / 1e6:,.1f} MB of text, {self.text_bytes / 1e6 / elapsed:,.1f} MB/s of text, "
                f"{self.documents:,} docs, {self.tokens / elapsed:,.0f} tokens/s")

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def tokenize(*args, **kwargs) -> Summary:
    """Tokenizes every document of `inputs` into output shards in `output`.

    The parameters are the rows of `OPTIONS` (options.py), the command
    line's options by their keyword names (`help(tokenize)` lists them).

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

    given = _SIGNATURE.bind(*args, **kwargs)
    given.apply_defaults()
    arguments = given.arguments
    started = time.perf_counter()
    corpus_module("pyarrow")  # missing here, not in a worker halfway through the job
    cpu_started = _cpu_seconds()
    engine, workers = arguments["engine"], arguments["workers"]
    if engine not in ENGINES:
        raise CorpusError(f"fennimar: unknown engine {engine!r} (expected one of {', '.join(ENGINES)})")
    if workers is not None:
        require_count("--workers", workers)
    options = job_options(arguments)
    inputs = arguments["inputs"]
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    storage_options = arguments["storage_options"]
    if not isinstance(storage_options, dict):
        storage_options = parse_storage_options(storage_options)
    forget_listings()  # what an earlier job in this process listed may have changed since
    output = place_of(arguments["output"], storage_options)
    paths = expand_inputs(list(inputs), output, storage_options)
    stems = input_stems(paths)
    refuse_unreadable_trainer_files(output, stems, options.format)
    encoding, data_dir = arguments["encoding"], arguments["data_dir"]
    directory = Path(data_dir) if data_dir is not None else default_data_dir()
    try:
        tok = get_encoding(encoding, directory)
    except Exception as exc:  # noqa: BLE001 - the module's own message names the problem
        raise CorpusError(f"fennimar: cannot open the encoding {encoding}: {exc}") from None
    if options.chat is not None:
        try:
            check_settings(tok, options.chat)
        except ValueError as exc:
            raise CorpusError(str(exc)) from None
    bos, eos = marker_ids(tok, arguments["append_eos"], arguments["prepend_bos"], options.eos_id, options.bos_id)
    largest_id = max([tok.n_vocab - 1, *(i for i in (bos, eos) if i is not None)])
    options = replace(options, bos_id=bos, eos_id=eos,
                      dtype=resolve_dtype(options.dtype, options.format, largest_id))
    files = read_encoding_files(encoding, directory)
    job = {"encoding": encoding, "vocabulary_sha256": vocabulary_digest(encoding, files),
           "fennimar_version": _version(), "options": options.manifest_entry()}
    # The stores' settings travel with each task of a job that uses a store, for a
    # worker that did not inherit them.
    uses_a_store = any(scheme_of(str(place)) for place in (*paths, output))
    storage = {"storage_options": storage_options if uses_a_store else {},
               "storage_environment": storage_environment() if uses_a_store else {}}

    # The Ray cluster is reached before anything is written: without one the job
    # ends in one line and leaves no manifest behind.
    with ray_session(arguments["ray_address"]) if engine == "ray" else contextlib.nullcontext():
        output.prepare_output()
        with output.lock() as lock:
            manifest, all_tasks, tasks, summary = _plan(paths, stems, output, job, options, arguments["overwrite"],
                                                        workers, dict(storage, lock_guard=lock.guard()))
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
                summary.text_bytes_run += record.text_bytes or 0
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

            display = _Display(sum(t.input_bytes for t in tasks), arguments["progress"])
            try:
                if engine == "ray":
                    run_ray_engine(tasks, encoding, job["vocabulary_sha256"], files, on_done,
                                   display)
                    in_process = False
                else:
                    from .local import run_local

                    in_process = run_local(tasks, encoding, str(directory), workers or len(os.sched_getaffinity(0)),
                                           on_done, display, storage["storage_environment"])
            except BaseException:
                # The error is what to report; a log left unfolded is folded on resume.
                with contextlib.suppress(Exception):
                    fold_log()
                raise
            finally:
                display.close()
            lock.check()
            output.remove_partials(WHOLE_FILES)  # left by workers that died and were retried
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
        if record.text_bytes is None:
            summary.tasks_text_uncounted += 1
            summary.input_bytes_text_uncounted += record.task_input_bytes
        else:
            summary.text_bytes += record.text_bytes
    summary.files += trainer_files(options.format)
    summary.seconds = time.perf_counter() - started
    # Workers in other processes report their own CPU time; in this process it is already counted.
    summary.cpu_seconds = _cpu_seconds() - cpu_started + (0.0 if in_process else tasks_cpu)
    return summary


_SIGNATURE = tokenize_signature(Summary)
tokenize.__signature__ = _SIGNATURE
# The job's files written whole, through a temporary beside them.
WHOLE_FILES = (MANIFEST_NAME, MEGATRON_DATA_ARGS)


def _cpu_seconds() -> float:
    """CPU time of this process (user and system)."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    return own.ru_utime + own.ru_stime


def _plan(paths: list[Place], stems: list[str], output: Place, job: dict, options: JobOptions, overwrite: bool,
          workers: int | None, carried: dict) -> tuple[Manifest, list[Task], list[Task], Summary]:
    """The manifest to continue, every task, the tasks still to do and the summary so far.

    Checks everything the job would delete or replace before it touches a
    file; then deletes the old job's files (with `overwrite`) and what an
    interrupted run left under temporary names.
    """
    output_dir = str(output.resolve())
    all_tasks = [Task(input=str(path), stem=name, output_dir=output_dir, options=options, span=span, **carried)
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
    output.remove_partials(WHOLE_FILES)

    summary = Summary(output=str(output), tasks=len(all_tasks))
    summary.input_bytes = sum(path.stat().st_size for path in paths)
    with ThreadPoolExecutor(workers or len(os.sched_getaffinity(0))) as pool:
        # Hashing the recorded outputs is most of this; hashlib runs without the GIL.
        done = list(pool.map(lambda t: manifest.task_is_done(t.stem, place_of(t.input, carried["storage_options"]), output, t.span), all_tasks))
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


def ray_session(address):
    from .ray_engine import ray_session as session

    return session(address)


def run_ray_engine(tasks, encoding, digest, files, on_done, display) -> None:
    from .ray_engine import run_ray

    def done(task: Task, record: TaskRecord) -> None:
        on_done(task, record)
        display(record.documents, task.input_bytes, record.text_bytes or 0, record.tokens)

    run_ray(tasks, encoding, digest, files, done)


def _version() -> str:
    from _fennimar import __version__

    return __version__
