"""Throughput and memory of the corpus job (`fennimar tokenize`).

Usage: python benchmarks/corpus_bench.py [--mb 200] [--encoding cl100k_base] [--no-ray] [--no-s3] [--only-s3]
       [--only-tasks] [--tasks 250 2000] [--only-goals] [--goal-mb 100] [--rounds 3]

Builds a jsonl.zst corpus of about --mb MB of text in a temporary directory
from the shared test corpus (paragraphs of every language, cycled), in four
shards, then measures:

- single-thread `encode_batch` on the same documents already in memory, in
  the job's batches (the ceiling the job is compared with);
- the local engine with 1 worker, per output format (MB/s, tokens/s, and its
  share of the in-memory figure);
- the local engine with 2 workers against 1;
- the Ray engine on a local 2-CPU cluster against the local engine with 2
  workers (the cluster's start-up is reported apart);
- the local engine with 1 worker from and to a local S3 server (SeaweedFS's
  `weed`, when installed) against the same job on local files, in CPU time
  (the server's own CPU is not counted: it stands for a remote service; also
  alone with `--only-s3`);
- the peak RSS of a worker process tokenizing one shard, for two shard sizes,
  to show that it does not grow with the shard;
- the same for big documents: a Parquet row group of 10 and of 40 documents
  of 4 MB each (a page each, and the 40 in a single page), and a jsonl file
  of one 40 MB document;
- big inputs cut into tasks (`--scale`, also alone with `--only-scale`): one
  Parquet file of 16 row groups with 1 and 2 workers; a worker's peak RSS on
  one Parquet file of 1x, 4x and 16x --scale-mb MB of text, plain and with
  --shard-size and --shuffle, and on one row group of 4x and 16x; and the CPU
  cost of --shard-size and --shuffle over the plain job;
- the goals of one worker against the encoder (alone with `--only-goals`),
  each job a fresh `fennimar tokenize` process: Parquet -> Parquet and
  jsonl.zst -> Megatron of --goal-mb MB of text, the job's total CPU (the
  process's, start-up included, and the summary's) against a fresh process's
  single-thread `encode_batch` CPU on the same texts in the job's batches
  (goal <= 1.25x); 2 workers against 1 on one Parquet file of 16 row groups
  (goal >= 1.6x on 2 cores, wall time) with each worker's peak RSS. The runs
  are interleaved (A, B, A, B, ...) over --rounds rounds and the medians
  reported, with the load average before each; then a task's stages
  (imports, reading, encoding, writing, hashing) one after another in one
  thread, in CPU seconds, to show where the rest goes;
- the cost of a task as the number of tasks grows (also alone with
  `--only-tasks`): N tiny local jsonl inputs (one short document, so one
  task, each) for each N of --tasks, and the cost of a task: the run's time
  less a one-task run's (the start-up), over N. The goal: 2,000 tiny inputs
  in 15 s or less, and a task at 2,000 tasks costing at most 1.2x what it
  costs at 250 (bookkeeping that grew with the number of tasks, as rewriting
  the whole manifest after each task did, fails the second).

Wall times on a shared machine are noisy; CPU seconds (this process and its
worker processes; a worker's reading and writing threads count too) are
printed beside them.
Writes the figures to benchmarks/results/corpus_latest.json.
"""

from __future__ import annotations

import argparse
import io
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import zstandard

import fennimar
from fennimar.corpus import tokenize
from fennimar.corpus.readers import DEFAULT_BATCH_BYTES

# The checkout's and the shared corpus's paths, as the tests find them.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from repo_paths import REPO, corpus_dir  # noqa: E402

DEFAULT_CORPUS = corpus_dir()
SOURCES = ["en.txt", "code.txt", "zh.txt", "ja.txt", "ru.txt", "de_fr_es.txt"]
SHARDS = 4


def paragraphs(corpus: Path) -> list[str]:
    """Documents of a few hundred bytes to a few KB: blank-line separated blocks, merged."""
    docs = []
    for name in SOURCES:
        text = (corpus / name).read_text(encoding="utf-8")
        block = []
        size = 0
        for para in text.split("\n\n"):
            block.append(para)
            size += len(para)
            if size >= 2000:
                docs.append("\n\n".join(block))
                block, size = [], 0
        if block:
            docs.append("\n\n".join(block))
    return docs


def build_corpus(directory: Path, corpus: Path, megabytes: int) -> tuple[list[Path], list[str]]:
    """SHARDS jsonl.zst files of about `megabytes` MB of text in total; also returns the documents."""
    base = paragraphs(corpus)
    target = megabytes * 1_000_000
    docs: list[str] = []
    total = 0
    i = 0
    while total < target:
        d = base[i % len(base)]
        # each cycle slightly different so that no two documents repeat exactly
        d = f"[{i // len(base)}] {d}"
        docs.append(d)
        total += len(d.encode())
        i += 1
    per_shard = -(-len(docs) // SHARDS)
    paths = []
    cctx = zstandard.ZstdCompressor(level=3)
    for s in range(SHARDS):
        path = directory / f"part-{s}.jsonl.zst"
        with open(path, "wb") as f, cctx.stream_writer(f) as w:
            for d in docs[s * per_shard : (s + 1) * per_shard]:
                w.write(json.dumps({"text": d}, ensure_ascii=False).encode() + b"\n")
        paths.append(path)
    return paths, docs


def timed(fn):
    wall, cpu = time.perf_counter(), time.process_time()
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    result = fn()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = time.process_time() - cpu + (after.ru_utime + after.ru_stime) - (children.ru_utime + children.ru_stime)
    return time.perf_counter() - wall, cpu, result


def in_memory(tok, paths: list[Path]) -> tuple[float, float, int]:
    """Single-thread encode_batch over the documents of `paths`, decoded into
    memory beforehand and met once (as the job meets them), in the job's
    batches. The tokenizer was warmed up on other texts before."""
    batches, batch, size = [], [], 0
    for path in paths:
        with open(path, "rb") as f, zstandard.ZstdDecompressor().stream_reader(f) as r:
            for line in io.BufferedReader(r):
                d = json.loads(line)["text"]
                batch.append(d)
                size += len(d)
                if size >= DEFAULT_BATCH_BYTES:
                    batches.append(batch)
                    batch, size = [], 0
    if batch:
        batches.append(batch)
    return timed(lambda: sum(len(tok.encode_batch(b, threads=1)[0]) for b in batches))


def worker_peak_rss(shard: Path, output: Path, encoding: str) -> tuple[int, int]:
    """Peak RSS (bytes) of a fresh process with the tokenizer loaded, before
    and after tokenizing `shard` with one worker (in that process)."""
    # VmHWM, not ru_maxrss: Linux carries ru_maxrss over from the parent (this
    # big process) into a forked and exec'd child.
    code = ("import re, sys, fennimar, fennimar.corpus as c\n"
            "hwm = lambda: re.search(r'VmHWM:\\s+(\\d+)', open('/proc/self/status').read()).group(1)\n"
            "fennimar.get_encoding(sys.argv[3]); print(hwm())\n"
            "c.tokenize([sys.argv[1]], sys.argv[2], sys.argv[3], workers=1, progress=False, overwrite=True)\n"
            "print(hwm())")
    out = subprocess.run([sys.executable, "-c", code, str(shard), str(output), encoding], check=True,
                         capture_output=True, text=True).stdout.split()
    return int(out[0]) * 1024, int(out[1]) * 1024


def big_document_rss(corpus: Path, directory: Path, encoding: str) -> dict:
    """Peak RSS of one worker on big documents: a Parquet row group of 10 and of
    40 documents of 4 MB, a page per document (the reader holds one page); the
    40 in one page, as pyarrow writes them by default (it cuts pages only
    every `write_batch_size` values); and one 40 MB jsonl document."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    directory.mkdir(parents=True, exist_ok=True)
    doc = "\n\n".join(paragraphs(corpus))[:4_000_000]
    shards = {}
    for rows, values_per_page in ((10, 1), (40, 1), (40, 1024)):
        name = f"parquet_{rows}x4_mb_" + ("page_each" if values_per_page == 1 else "one_page")
        path = directory / f"{name}.parquet"
        pq.write_table(pa.table({"text": [f"{i} {doc}" for i in range(rows)]}), path, row_group_size=rows,
                       use_dictionary=False, write_batch_size=values_per_page)
        shards[name] = path
    huge = directory / "one_40mb_document.jsonl"
    huge.write_text(json.dumps({"text": doc * 10}, ensure_ascii=False) + "\n", encoding="utf-8")
    shards["jsonl_one_40_mb_document"] = huge
    rss = {}
    for name, path in shards.items():
        loaded, peak = worker_peak_rss(path, directory / "out", encoding)
        rss[name] = {"tokenizer_loaded": loaded, "peak": peak}
        print(f"peak RSS, one worker, {name:<28} {peak / 1e6:6.0f} MB ({loaded / 1e6:.0f} MB with only the tokenizer)")
    return rss


def parquet_file(path: Path, docs: list[str], megabytes: float, row_groups: int) -> Path:
    """About `megabytes` MB of text from `docs` (cycled) as a Parquet file of `row_groups` row groups."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    texts, total, i = [], 0, 0
    while total < megabytes * 1e6:
        d = f"[{i // len(docs)}] {docs[i % len(docs)]}"
        texts.append(d)
        total += len(d.encode())
        i += 1
    pq.write_table(pa.table({"text": texts}), path, row_group_size=-(-len(texts) // row_groups))
    return path


def worker_peak_rss_with(shard: Path, output: Path, encoding: str, **options) -> tuple[int, float]:
    """Peak RSS (bytes) and CPU seconds of a fresh process tokenizing `shard` with one worker."""
    code = ("import json, re, sys, fennimar.corpus as c\n"
            "s = c.tokenize([sys.argv[1]], sys.argv[2], sys.argv[3], workers=1, progress=False, overwrite=True,"
            " **json.loads(sys.argv[4]))\n"
            "print(re.search(r'VmHWM:\\s+(\\d+)', open('/proc/self/status').read()).group(1), s.cpu_seconds)")
    out = subprocess.run([sys.executable, "-c", code, str(shard), str(output), encoding, json.dumps(options)],
                         check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]) * 1024, float(out[1])


def scale(corpus: Path, directory: Path, encoding: str, megabytes: float) -> dict:
    """Big inputs cut into tasks: workers on one file, a worker's memory, the cost of shard size and shuffle."""
    directory.mkdir(parents=True, exist_ok=True)
    docs = paragraphs(corpus)
    results: dict = {}
    # One file of 16 row groups, one task each (a task takes row groups until it holds --split-bytes).
    sixteen = parquet_file(directory / "sixteen.parquet", docs, megabytes * 4, 16)
    rates = {}
    for workers in (1, 2):
        wall, cpu, summary = timed(lambda: tokenize([str(sixteen)], directory / "out", encoding, workers=workers,
                                                    split_bytes=1, progress=False, overwrite=True))
        rates[workers] = summary.tokens / wall
        results[f"parquet_16_row_groups_{workers}_workers"] = {
            "seconds": wall, "cpu_seconds": summary.cpu_seconds, "tasks": summary.tasks,
            "tokens_per_s": summary.tokens / wall}
        print(f"{'one Parquet file, 16 row groups, ' + str(workers) + ' worker(s)':<44} {wall:7.1f} s  "
              f"cpu {summary.cpu_seconds:7.1f} s  {summary.tasks} tasks  {summary.tokens / wall / 1e6:5.2f} M tokens/s")
    results["parquet_16_row_groups_2_vs_1_workers"] = rates[2] / rates[1]
    print(f"{'  2 workers against 1':<44} {rates[2] / rates[1]:7.2f}x  (load average {os.getloadavg()[0]:.1f})")

    # A worker's peak RSS as the input grows, with the default task size.
    rss = {}
    shard_size = 1_000_000
    for factor in (1, 4, 16):
        path = parquet_file(directory / f"x{factor}.parquet", docs, megabytes * factor, 4 * factor)
        for label, options in (("plain", {}), ("shard_size_shuffle", {"shard_size": shard_size, "shuffle": 1})):
            peak, cpu = worker_peak_rss_with(path, directory / "out-rss", encoding, **options)
            rss[f"{factor}x_{label}"] = {"peak": peak, "cpu_seconds": cpu}
            print(f"peak RSS, one worker, {factor:2d}x ({megabytes * factor:5.0f} MB), {label:<20} "
                  f"{peak / 1e6:6.0f} MB  cpu {cpu:6.1f} s")
        if factor > 1:
            one_group = parquet_file(directory / f"x{factor}-one-group.parquet", docs, megabytes * factor, 1)
            peak, cpu = worker_peak_rss_with(one_group, directory / "out-rss", encoding)
            rss[f"{factor}x_one_row_group"] = {"peak": peak, "cpu_seconds": cpu}
            print(f"peak RSS, one worker, {factor:2d}x ({megabytes * factor:5.0f} MB), {'one row group':<20} "
                  f"{peak / 1e6:6.0f} MB  cpu {cpu:6.1f} s")
    results["peak_rss_bytes"] = rss
    cost = rss["16x_shard_size_shuffle"]["cpu_seconds"] / rss["16x_plain"]["cpu_seconds"]
    results["shard_size_shuffle_cpu_vs_plain"] = cost
    print(f"{'--shard-size and --shuffle CPU against plain':<44} {cost:7.2f}x")
    return results


# A fresh process's single-thread encode_batch CPU on the texts of a Parquet or
# jsonl.zst file, read into Python strings first (not counted) and encoded in
# batches of about the job's batch size. Prints the CPU seconds and the tokens.
ENCODE_IN_FRESH_PROCESS = """
import io, json, sys, time
import fennimar
from fennimar.corpus.readers import DEFAULT_BATCH_BYTES
path, encoding = sys.argv[1], sys.argv[2]
if path.endswith(".parquet"):
    import pyarrow.parquet as pq
    texts = pq.read_table(path, columns=["text"]).column("text").to_pylist()
else:
    import zstandard
    with open(path, "rb") as f, zstandard.ZstdDecompressor().stream_reader(f) as r:
        texts = [json.loads(line)["text"] for line in io.BufferedReader(r)]
batches, batch, size = [], [], 0
for text in texts:
    batch.append(text)
    size += len(text)
    if size >= DEFAULT_BATCH_BYTES:
        batches.append(batch)
        batch, size = [], 0
batches += [batch] if batch else []
tok = fennimar.get_encoding(encoding)
start = time.process_time()
tokens = sum(len(tok.encode_batch(b, threads=1)[0]) for b in batches)
print(time.process_time() - start, tokens)
"""

# The job in a fresh process; prints its summary's CPU seconds and the largest
# peak RSS of a worker (its own with one worker, which runs in the process).
JOB_IN_FRESH_PROCESS = """
import json, re, resource, sys
import fennimar.corpus as c
s = c.tokenize([sys.argv[1]], sys.argv[2], sys.argv[3], progress=False, overwrite=True, **json.loads(sys.argv[4]))
own = int(re.search(r"VmHWM:\\s+(\\d+)", open("/proc/self/status").read()).group(1)) * 1024
workers = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
print(s.cpu_seconds, s.tokens, s.text_bytes, own if json.loads(sys.argv[4]).get("workers", 1) == 1 else workers)
"""


# A task's stages one after another in one thread of a fresh process, each timed
# in CPU seconds: imports, the tokenizer, the input's sha256 (its stamp), reading
# every batch, encoding them, writing the output (its sha256 computed on the way).
STAGES_IN_FRESH_PROCESS = """
import json, sys, tempfile, time
start = time.process_time()
import pyarrow.parquet, pyarrow.compute, fennimar.corpus
from pathlib import Path
import fennimar
from fennimar.corpus.place import place_of
from fennimar.corpus.readers import ReadStats, encode_texts, read_batches
from fennimar.corpus.writers import open_writer, resolve_dtype
costs = {"imports": time.process_time() - start}
path, fmt, encoding = sys.argv[1:4]
def stage(name, fn):
    start = time.process_time()
    result = fn()
    costs[name] = time.process_time() - start
    return result
tok = stage("tokenizer", lambda: fennimar.get_encoding(encoding))
stage("input_sha256", lambda: place_of(path).input_stamp(None))
batches = stage("read", lambda: list(read_batches(path, ReadStats())))
encoded = stage("encode", lambda: [encode_texts(tok, b.texts, False) for b in batches])
with tempfile.TemporaryDirectory() as directory:
    def write():
        writer = open_writer(fmt, Path(directory), "x", [], resolve_dtype("auto", fmt, tok.n_vocab - 1))
        for tokens, offsets in encoded:
            writer.write(tokens, offsets, {})
        writer.finish()
        return writer
    writer = stage("write", write)
    stage("output_sha256_left", lambda: [part.digest() for part in writer._parts])
print(json.dumps(costs))
"""


def _fresh(code: str, *args: str) -> tuple[float, float, list[str]]:
    """Wall and CPU seconds (the process's, start-up included) of `code` in a fresh process, and its output."""
    def run():
        return subprocess.run([sys.executable, "-c", code, *args], check=True, capture_output=True,
                              text=True).stdout.split()
    wall, cpu, out = timed(run)
    return wall, cpu, out


def _median(values: list[float]) -> float:
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def goals(corpus: Path, directory: Path, encoding: str, megabytes: float, rounds: int) -> dict:
    """One worker's CPU against the encoder's, and 2 workers against 1 (docstring above)."""
    directory.mkdir(parents=True, exist_ok=True)
    docs = paragraphs(corpus)
    parquet = parquet_file(directory / "goal.parquet", docs, megabytes, 8)
    texts = pq_texts(parquet)
    zst = directory / "goal.jsonl.zst"
    with open(zst, "wb") as f, zstandard.ZstdCompressor(level=3).stream_writer(f) as w:
        for text in texts:
            w.write(json.dumps({"text": text}, ensure_ascii=False).encode() + b"\n")
    del texts
    sixteen = parquet_file(directory / "sixteen.parquet", docs, megabytes, 16)
    results: dict = {"text_mb": megabytes, "rounds": rounds}
    print(f"goals: {megabytes:.0f} MB of text; Parquet {parquet.stat().st_size / 1e6:.0f} MB, jsonl.zst "
          f"{zst.stat().st_size / 1e6:.0f} MB; {rounds} interleaved rounds")
    pairs = {"parquet_to_parquet": (parquet, {"format": "parquet", "workers": 1}),
             "jsonl_zst_to_megatron": (zst, {"format": "megatron", "workers": 1})}
    for name, (path, options) in pairs.items():
        runs = []
        for _ in range(rounds):
            load = os.getloadavg()[0]
            _, encode_process_cpu, out = _fresh(ENCODE_IN_FRESH_PROCESS, str(path), encoding)
            encode_cpu, encode_tokens = float(out[0]), int(out[1])
            _, job_process_cpu, out = _fresh(JOB_IN_FRESH_PROCESS, str(path), str(directory / f"out-{name}"),
                                             encoding, json.dumps(options))
            job_cpu, tokens, text_bytes, rss = float(out[0]), int(out[1]), int(out[2]), int(out[3])
            assert tokens == encode_tokens, (tokens, encode_tokens)
            runs.append({"load_average": load, "encode_batch_cpu_seconds": encode_cpu,
                         "job_process_cpu_seconds": job_process_cpu, "job_summary_cpu_seconds": job_cpu,
                         "tokens": tokens, "text_bytes": text_bytes, "peak_rss": rss,
                         "ratio_process": job_process_cpu / encode_cpu, "ratio_summary": job_cpu / encode_cpu})
            print(f"  {name:<22} load {load:4.1f}  encode_batch {encode_cpu:6.2f} s CPU  job {job_process_cpu:6.2f} s "
                  f"CPU ({job_cpu:.2f} s by its summary): {job_process_cpu / encode_cpu:.2f}x "
                  f"({job_cpu / encode_cpu:.2f}x)  peak RSS {rss / 1e6:.0f} MB")
        _, _, out = _fresh(STAGES_IN_FRESH_PROCESS, str(path), options["format"], encoding)
        stages = json.loads(" ".join(out))
        results[name] = {"runs": runs, "stages_cpu_seconds": stages,
                         "median_ratio_process": _median([r["ratio_process"] for r in runs]),
                         "median_ratio_summary": _median([r["ratio_summary"] for r in runs])}
        print(f"  {name:<22} median: {results[name]['median_ratio_process']:.2f}x of encode_batch by the process's "
              f"CPU, {results[name]['median_ratio_summary']:.2f}x by the summary's (goal <= 1.25x)")
        print(f"  {name:<22} stages, one thread, CPU s: " + ", ".join(f"{k} {v:.2f}" for k, v in stages.items()))
    runs = []
    for _ in range(rounds):
        row: dict = {"load_average": os.getloadavg()[0]}
        for workers in (1, 2):
            options = {"workers": workers, "split_bytes": 1}  # a task per row group
            wall, cpu, out = _fresh(JOB_IN_FRESH_PROCESS, str(sixteen), str(directory / "out-sixteen"), encoding,
                                    json.dumps(options))
            row[f"{workers}_workers"] = {"seconds": wall, "cpu_seconds": cpu, "peak_rss_per_worker": int(out[3])}
        row["speedup"] = row["1_workers"]["seconds"] / row["2_workers"]["seconds"]
        runs.append(row)
        print(f"  16 row groups         load {row['load_average']:4.1f}  1 worker {row['1_workers']['seconds']:5.2f} s "
              f"({row['1_workers']['cpu_seconds']:.2f} s CPU)  2 workers {row['2_workers']['seconds']:5.2f} s "
              f"({row['2_workers']['cpu_seconds']:.2f} s CPU): {row['speedup']:.2f}x  peak RSS per worker "
              f"{row['1_workers']['peak_rss_per_worker'] / 1e6:.0f} / {row['2_workers']['peak_rss_per_worker'] / 1e6:.0f} MB")
    results["parquet_16_row_groups"] = {"runs": runs, "median_speedup": _median([r["speedup"] for r in runs])}
    print(f"  2 workers against 1, median {results['parquet_16_row_groups']['median_speedup']:.2f}x (goal >= 1.6x)")
    return results


def pq_texts(path: Path) -> list[str]:
    import pyarrow.parquet as pq

    return pq.read_table(path, columns=["text"]).column("text").to_pylist()


def tiny_inputs(directory: Path, count: int) -> list[str]:
    directory.mkdir(parents=True)
    for i in range(count):
        (directory / f"t{i:05d}.jsonl").write_text(json.dumps({"text": f"tiny document {i}"}) + "\n")
    return [str(directory / "*.jsonl")]


def task_costs(directory: Path, encoding: str, counts: list[int]) -> dict:
    """The cost of a task of the local job (default workers) at each number of tiny tasks."""
    directory.mkdir(parents=True, exist_ok=True)

    def job(name: str, count: int) -> tuple[float, float]:
        inputs = tiny_inputs(directory / f"in-{name}", count)
        wall, cpu, _ = timed(lambda: tokenize(inputs, directory / f"out-{name}", encoding, progress=False))
        return wall, cpu

    job("warm-up", 1)
    start_wall, start_cpu = job("one", 1)
    results: dict = {"one_task": {"seconds": start_wall, "cpu_seconds": start_cpu}}
    print(f"{'1 task (the start-up)':<34} {start_wall:7.2f} s  cpu {start_cpu:7.2f} s")
    for count in counts:
        load = os.getloadavg()[0]
        wall, cpu = job(str(count), count)
        per_task, per_task_cpu = (wall - start_wall) / count, (cpu - start_cpu) / count
        results[f"{count}_tasks"] = {"seconds": wall, "cpu_seconds": cpu, "ms_per_task": per_task * 1e3,
                                     "cpu_ms_per_task": per_task_cpu * 1e3, "load_average": load}
        print(f"{f'{count:,} tiny tasks':<34} {wall:7.2f} s  cpu {cpu:7.2f} s  {per_task * 1e3:6.2f} ms "
              f"({per_task_cpu * 1e3:.2f} ms CPU) a task  (load average {load:.1f})")
    if len(counts) >= 2:
        first, last = results[f"{counts[0]}_tasks"], results[f"{counts[-1]}_tasks"]
        results["last_vs_first_ms_per_task"] = last["ms_per_task"] / first["ms_per_task"]
        results["last_vs_first_cpu_ms_per_task"] = last["cpu_ms_per_task"] / first["cpu_ms_per_task"]
        print(f"{f'a task at {counts[-1]:,} against {counts[0]:,} tasks':<34} "
              f"{results['last_vs_first_ms_per_task']:7.2f}x  cpu {results['last_vs_first_cpu_ms_per_task']:.2f}x")
    return results


def s3_job(tmp: Path, paths: list[Path], encoding: str, text_mb: float) -> dict | None:
    """The 1-worker Parquet job from and to a local S3 server, or None without `weed` or s3fs."""
    sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
    from s3_server import S3Server, weed_binary

    binary = weed_binary()
    try:
        import s3fs
    except ImportError:
        binary = None
    if binary is None:
        print("weed or s3fs not installed: the S3 job skipped")
        return None
    server = S3Server(tmp / "seaweedfs", binary)
    server.start()
    try:
        with server.in_environment():
            fs = s3fs.S3FileSystem(skip_instance_cache=True)
            fs.mkdir("bench")
            for p in paths:
                fs.put_file(str(p), f"bench/in/{p.name}")
            wall, cpu, summary = timed(lambda: tokenize([f"s3://bench/in/{p.name}" for p in paths],
                                                         "s3://bench/out", encoding, progress=False, workers=1,
                                                         format="parquet"))
    finally:
        server.stop()
    print(f"{'s3_1_worker_parquet':<34} {wall:7.1f} s  cpu {cpu:7.1f} s  {text_mb / wall:6.1f} MB/s  "
          f"{summary.tokens / wall / 1e6:5.2f} M tokens/s")
    return {"seconds": wall, "cpu_seconds": cpu, "mb_per_s": text_mb / wall, "tokens_per_s": summary.tokens / wall,
            "tokens": summary.tokens}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mb", type=int, default=200, help="MB of text in the generated corpus")
    ap.add_argument("--encoding", default="cl100k_base")
    ap.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS)
    ap.add_argument("--no-ray", action="store_true")
    ap.add_argument("--no-s3", action="store_true")
    ap.add_argument("--only-s3", action="store_true", help="run only the local and the S3 job of 1 worker")
    ap.add_argument("--scale-mb", type=float, default=10, help="MB of text of the smallest file of the scale runs")
    ap.add_argument("--only-scale", action="store_true", help="run only the big-input measurements")
    ap.add_argument("--goal-mb", type=float, default=100, help="MB of text of the goals' inputs")
    ap.add_argument("--rounds", type=int, default=3, help="interleaved rounds of the goals' runs")
    ap.add_argument("--only-goals", action="store_true", help="run only the goals of one and two workers")
    ap.add_argument("--tasks", type=int, nargs="+", default=[250, 2000], help="numbers of tiny tasks")
    ap.add_argument("--only-tasks", action="store_true", help="run only the cost of a task")
    ap.add_argument("--out", type=Path, default=REPO / "benchmarks" / "results" / "corpus_latest.json")
    args = ap.parse_args()
    if not args.corpus.is_dir():
        print(f"corpus_bench: no corpus at {args.corpus}; skipped")
        return 0
    tok = fennimar.get_encoding(args.encoding)
    results: dict = {"encoding": args.encoding, "cores": os.cpu_count(), "fennimar": fennimar.__version__,
                     "load_average": os.getloadavg()}
    with tempfile.TemporaryDirectory(prefix="fennimar-corpus-bench-") as tmp:
        tmp = Path(tmp)
        if args.only_scale or args.only_tasks or args.only_goals:
            if args.only_scale:
                results["scale"] = scale(args.corpus, tmp / "scale", args.encoding, args.scale_mb)
            elif args.only_goals:
                results["goals"] = goals(args.corpus, tmp / "goals", args.encoding, args.goal_mb, args.rounds)
            else:
                results["tasks"] = task_costs(tmp / "tasks", args.encoding, args.tasks)
            args.out.parent.mkdir(parents=True, exist_ok=True)
            args.out.write_text(json.dumps(results, indent=2))
            print(f"wrote {args.out}")
            return 0
        (tmp / "in").mkdir()
        t = time.perf_counter()
        paths, docs = build_corpus(tmp / "in", args.corpus, args.mb)
        text_mb = sum(len(d.encode()) for d in docs) / 1e6
        zst_mb = sum(p.stat().st_size for p in paths) / 1e6
        print(f"corpus: {len(docs):,} documents, {text_mb:.0f} MB of text, {zst_mb:.0f} MB as {SHARDS} jsonl.zst "
              f"shards (built in {time.perf_counter() - t:.0f} s); load average {os.getloadavg()[0]:.1f}")
        results["corpus"] = {"documents": len(docs), "text_mb": text_mb, "zst_mb": zst_mb, "shards": SHARDS}

        del docs
        # Warm-up on other texts (the job's first run also imports its readers and writers).
        warm = tmp / "warm-up.jsonl"
        warm.write_text("".join(json.dumps({"text": p}) + "\n" for p in paragraphs(args.corpus)[:2000]))
        tokenize([str(warm)], tmp / "warm-up", args.encoding, progress=False)
        wall, cpu, tokens = in_memory(tok, paths)
        base = {"seconds": wall, "cpu_seconds": cpu, "mb_per_s": text_mb / wall, "tokens_per_s": tokens / wall}
        results["in_memory_encode_batch_1_thread"] = base
        print(f"{'in-memory encode_batch, 1 thread':<34} {wall:7.1f} s  cpu {cpu:7.1f} s  "
              f"{text_mb / wall:6.1f} MB/s  {tokens / wall / 1e6:5.2f} M tokens/s")

        def job(name: str, **kwargs):
            out = tmp / f"out-{name}"
            wall, cpu, summary = timed(lambda: tokenize([str(p) for p in paths], out, args.encoding,
                                                         progress=False, overwrite=True, **kwargs))
            r = {"seconds": wall, "cpu_seconds": None if kwargs.get("engine") == "ray" else cpu, "mb_per_s": text_mb / wall,
                 "tokens_per_s": summary.tokens / wall, "tokens": summary.tokens}
            results[name] = r
            cpu_text = "   (in Ray)" if kwargs.get("engine") == "ray" else f"{cpu:7.1f} s"
            print(f"{name:<34} {wall:7.1f} s  cpu {cpu_text}  {text_mb / wall:6.1f} MB/s  "
                  f"{summary.tokens / wall / 1e6:5.2f} M tokens/s")
            return r

        if args.only_s3:
            one = job("local_1_worker_parquet", workers=1, format="parquet")
            s3 = s3_job(tmp, paths, args.encoding, text_mb)
            if s3 is not None:
                results["s3_1_worker_parquet"] = s3
                results["ratios"] = {"s3_vs_local_1_worker_cpu": one["cpu_seconds"] / s3["cpu_seconds"]}
                print(f"{'s3_vs_local_1_worker_cpu':<34} {results['ratios']['s3_vs_local_1_worker_cpu']:7.2f}")
            args.out.parent.mkdir(parents=True, exist_ok=True)
            args.out.write_text(json.dumps(results, indent=2))
            print(f"wrote {args.out}")
            return 0
        one = {fmt: job(f"local_1_worker_{fmt}", workers=1, format=fmt) for fmt in ("parquet", "megatron", "bin")}
        two = job("local_2_workers_parquet", workers=2, format="parquet")
        ratios = {
            "local_1_worker_vs_in_memory": one["parquet"]["tokens_per_s"] / base["tokens_per_s"],
            "local_1_worker_vs_in_memory_cpu": base["cpu_seconds"] / one["parquet"]["cpu_seconds"],
            "local_2_vs_1_workers": two["tokens_per_s"] / one["parquet"]["tokens_per_s"],
        }
        if not args.no_ray:
            try:
                import ray
            except ImportError:
                print("ray not installed: Ray engine skipped")
            else:
                t = time.perf_counter()
                ray.init(address="local", num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level="ERROR")
                start = time.perf_counter() - t
                results["ray_cluster_start_seconds"] = start
                print(f"{'ray local cluster start-up':<34} {start:7.1f} s")
                r = job("ray_2_cpus_parquet", engine="ray", format="parquet")
                ratios["ray_vs_local_2_workers"] = r["tokens_per_s"] / two["tokens_per_s"]
                ray.shutdown()
        if not args.no_s3:
            s3 = s3_job(tmp, paths, args.encoding, text_mb)
            if s3 is not None:
                results["s3_1_worker_parquet"] = s3
                ratios["s3_vs_local_1_worker_cpu"] = one["parquet"]["cpu_seconds"] / s3["cpu_seconds"]
        results["ratios"] = ratios
        for k, v in ratios.items():
            print(f"{k:<34} {v:7.2f}")

        # One shard's worth and four shards' worth in a single file.
        small, big = paths[0], tmp / "in" / "all.jsonl.zst"
        with open(big, "wb") as f:
            for p in paths:
                f.write(p.read_bytes())  # concatenated zstd frames are one valid stream
        rss = {}
        for shard in (small, big):
            mb = shard.stat().st_size / 1e6
            loaded, peak = worker_peak_rss(shard, tmp / "out-rss", args.encoding)
            rss[f"{mb:.0f}_mb_zst"] = {"tokenizer_loaded": loaded, "peak": peak}
            print(f"peak RSS, one worker, {mb:5.0f} MB zst shard: {peak / 1e6:6.0f} MB "
                  f"({loaded / 1e6:.0f} MB with only the tokenizer loaded)")
        results["peak_rss_bytes"] = rss
        results["peak_rss_big_documents_bytes"] = big_document_rss(args.corpus, tmp / "big", args.encoding)
        results["scale"] = scale(args.corpus, tmp / "scale", args.encoding, args.scale_mb)
        results["goals"] = goals(args.corpus, tmp / "goals", args.encoding, args.goal_mb, args.rounds)
        results["tasks"] = task_costs(tmp / "tasks", args.encoding, args.tasks)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(results, indent=2))
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
