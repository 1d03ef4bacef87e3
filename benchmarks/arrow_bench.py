"""Arrow in and out: encode_arrow and count_arrow against encode_batch, in CPU time.

Usage: python benchmarks/arrow_bench.py [--docs 20000] [--encoding cl100k_base] [--runs 5]

Builds --docs documents of about 300 bytes (about 6 MB for 20,000) from the
shared corpus's paragraphs (every language, cycled), then measures on one
worker (threads=1), each the median CPU seconds of --runs interleaved runs
over the same texts after a warm-up on them (hot: the piece caches hold the
texts' pieces, so the figures show what surrounds the encoder):

- `encode_batch(list of str)`: the encoding CPU the goal compares with; the
  strs' UTF-8 forms are cached in them after the first run, which favours it;
- `pa.array(enc.encode_arrow(array))` from a string, large_string and
  string_view array: the native path, ending in a pyarrow list<uint32> array;
- the former Python-string path of fennimar.arrow (`to_pylist`, then
  `encode_batch`, then a list array over its buffers), for reference;
- `enc.count_arrow(array)` against `encode_arrow`.

Process CPU time counts every thread; the machine may be shared, so CPU
seconds, not wall time, are the figures. Writes
benchmarks/results/arrow_latest.json.
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import pyarrow as pa

import fennimar
import fennimar.arrow

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from repo_paths import REPO, corpus_dir  # noqa: E402

SOURCES = ["en.txt", "code.txt", "de_fr_es.txt", "ru.txt", "zh.txt", "ja.txt"]


def documents(count: int) -> list[str]:
    """`count` documents of about 300 bytes: paragraphs of the shared corpus, merged, cycled."""
    base = []
    for name in SOURCES:
        block = ""
        for para in (corpus_dir() / name).read_text(encoding="utf-8").split("\n\n"):
            block = f"{block}\n\n{para}" if block else para
            if len(block.encode()) >= 300:
                base.append(block.encode()[:300].decode("utf-8", errors="ignore"))  # whole characters
                block = ""
    return [f"[{i // len(base)}] {base[i % len(base)]}" for i in range(count)]


def former_python_path(tok, array: pa.Array) -> pa.Array:
    tokens, offsets = tok.encode_batch(array.to_pylist(), threads=1)
    return fennimar.arrow.list_array(tokens, offsets)


def cpu_seconds(fn) -> float:
    start = time.process_time()
    fn()
    return time.process_time() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--docs", type=int, default=20000)
    parser.add_argument("--encoding", default="cl100k_base")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    tok = fennimar.get_encoding(args.encoding)
    texts = documents(args.docs)
    megabytes = sum(len(t.encode()) for t in texts) / 1e6
    arrays = {kind: pa.array(texts, type=kind) for kind in (pa.string(), pa.large_string(), pa.string_view())}
    string_array = arrays[pa.string()]
    expected_tokens, _ = tok.encode_batch(texts, threads=1)
    assert np.array_equal(np.asarray(pa.array(tok.encode_arrow(string_array)).values), expected_tokens)

    cases = {
        "encode_batch(list of str)": lambda: tok.encode_batch(texts, threads=1),
        "count_batch(list of str)": lambda: tok.count_batch(texts, threads=1),
        "former Python-string path": lambda: former_python_path(tok, string_array),
        "count_arrow(string)": lambda: tok.count_arrow(string_array, threads=1),
    }
    for kind, array in arrays.items():
        cases[f"encode_arrow({kind})"] = lambda a=array: pa.array(tok.encode_arrow(a, threads=1))
    for fn in cases.values():  # warm-up: the texts' pieces in the caches
        fn()
    samples: dict[str, list[float]] = {name: [] for name in cases}
    for _ in range(args.runs):
        for name, fn in cases.items():
            samples[name].append(cpu_seconds(fn))
    cpu = {name: statistics.median(s) for name, s in samples.items()}

    base = cpu["encode_batch(list of str)"]
    print(f"{args.docs} documents, {megabytes:.1f} MB of text, {args.encoding}, threads=1, "
          f"median CPU of {args.runs} runs (hot)")
    print(f"{'call':34} {'CPU ms':>8} {'MB/s':>7} {'x encode_batch':>15}")
    for name, seconds in cpu.items():
        print(f"{name:34} {seconds * 1e3:8.1f} {megabytes / seconds:7.1f} {seconds / base:15.3f}")
    speedup = cpu["encode_arrow(string)"] / cpu["count_arrow(string)"]
    print(f"count_arrow is {speedup:.2f}x faster than encode_arrow (goal >= 1.3x); "
          f"encode_arrow(string) is {cpu['encode_arrow(string)'] / base:.3f}x encode_batch (goal <= 1.1x)")
    results = REPO / "benchmarks" / "results"
    results.mkdir(exist_ok=True)
    (results / "arrow_latest.json").write_text(json.dumps(
        {"docs": args.docs, "megabytes": megabytes, "encoding": args.encoding, "cpu_seconds": cpu,
         "count_speedup": speedup}, indent=2))


if __name__ == "__main__":
    main()
