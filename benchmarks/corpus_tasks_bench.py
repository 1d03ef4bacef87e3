"""What a task of the corpus job costs as the number of tasks grows.

Usage: python benchmarks/corpus_tasks_bench.py [--tasks 250 2000] [--workers N] [--encoding cl100k_base]

Runs `fennimar tokenize` over N tiny local jsonl inputs (one short document
each, so one task each) for every N given, and over a single input, and
prints for each N the wall and CPU time and the cost of a task: the run's
time less the single input's (the start-up: the tokenizer, the worker pool),
over N. The goal: 2,000 tiny inputs in 15 s or less, and a task at 2,000
tasks costing at most 1.2x what it costs at 250 (a job whose bookkeeping
grew with the number of tasks, as rewriting the whole manifest after each
task did, fails the second).

Wall times on a shared machine are noisy; CPU seconds (this process and its
workers) are printed beside them, and the load average with them.
Writes the figures to benchmarks/results/corpus_tasks_latest.json.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import sys
import tempfile
import time
from pathlib import Path

from fennimar.corpus import tokenize

REPO = Path(__file__).resolve().parents[1]


def tiny_inputs(directory: Path, count: int) -> list[str]:
    directory.mkdir(parents=True)
    for i in range(count):
        (directory / f"t{i:05d}.jsonl").write_text(json.dumps({"text": f"tiny document {i}"}) + "\n")
    return [str(directory / "*.jsonl")]


def timed_job(inputs: list[str], output: Path, encoding: str, workers: int | None) -> tuple[float, float]:
    """Wall and CPU seconds (this process and its workers) of one job."""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = time.process_time()
    wall = time.perf_counter()
    tokenize(inputs, output, encoding, progress=False, workers=workers)
    wall = time.perf_counter() - wall
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = time.process_time() - cpu + (after.ru_utime + after.ru_stime) - (children.ru_utime + children.ru_stime)
    return wall, cpu


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tasks", type=int, nargs="+", default=[250, 2000])
    ap.add_argument("--workers", type=int, help="worker processes (default: the job's, the number of cores)")
    ap.add_argument("--encoding", default="cl100k_base")
    ap.add_argument("--out", type=Path, default=REPO / "benchmarks" / "results" / "corpus_tasks_latest.json")
    args = ap.parse_args()
    results: dict = {"encoding": args.encoding, "cores": os.cpu_count(), "workers": args.workers, "runs": {}}
    with tempfile.TemporaryDirectory(prefix="fennimar-tasks-bench-") as tmp:
        tmp = Path(tmp)
        # Warm-up: imports, the encoding's compiled file in the page cache.
        timed_job(tiny_inputs(tmp / "warm-up", 1), tmp / "warm-up-out", args.encoding, args.workers)
        start_wall, start_cpu = timed_job(tiny_inputs(tmp / "one", 1), tmp / "one-out", args.encoding, args.workers)
        results["one_task"] = {"seconds": start_wall, "cpu_seconds": start_cpu}
        print(f"{'1 task (the start-up)':<22} {start_wall:7.2f} s wall  {start_cpu:7.2f} s CPU")
        for count in args.tasks:
            inputs = tiny_inputs(tmp / f"in-{count}", count)
            load = os.getloadavg()[0]
            wall, cpu = timed_job(inputs, tmp / f"out-{count}", args.encoding, args.workers)
            per_task = (wall - start_wall) / count
            per_task_cpu = (cpu - start_cpu) / count
            results["runs"][str(count)] = {"seconds": wall, "cpu_seconds": cpu, "ms_per_task": per_task * 1e3,
                                           "cpu_ms_per_task": per_task_cpu * 1e3, "load_average": load}
            print(f"{count:>6,} tasks {'':<9} {wall:7.2f} s wall  {cpu:7.2f} s CPU  {per_task * 1e3:6.2f} ms and "
                  f"{per_task_cpu * 1e3:6.2f} ms CPU a task  (load average {load:.1f})")
    counts = [str(c) for c in args.tasks]
    if len(counts) >= 2:
        first, last = results["runs"][counts[0]], results["runs"][counts[-1]]
        results["ratio_ms_per_task"] = last["ms_per_task"] / first["ms_per_task"]
        results["ratio_cpu_ms_per_task"] = last["cpu_ms_per_task"] / first["cpu_ms_per_task"]
        print(f"a task at {counts[-1]} tasks against one at {counts[0]}: {results['ratio_ms_per_task']:.2f}x wall, "
              f"{results['ratio_cpu_ms_per_task']:.2f}x CPU")
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(results, indent=2))
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
