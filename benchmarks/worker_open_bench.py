"""How long a Ray worker takes to open the job's encoding from the files the
job ships it: with the compiled file (mapped) and without it (built).

Usage: python benchmarks/worker_open_bench.py [--runs N] [--encodings cl100k_base o200k_base llama3]

Each run is a fresh process with an empty data directory that receives the
files as bytes (as a worker gets them from Ray's object store) and times
`open_from_files`, the call a worker makes once: writing the files to a
temporary directory, opening the tokenizer, deleting the directory. Prints
the median wall and CPU time per encoding (CPU time is what a loaded machine
changes least) and writes benchmarks/results/worker_open.json.
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]

OPEN = """
import json, pickle, sys, time
from fennimar.corpus.encoding_files import open_from_files
files = pickle.load(open(sys.argv[1], "rb"))
t, cpu = time.perf_counter(), time.process_time()
tok = open_from_files(sys.argv[2], files)
print(json.dumps({"ms": (time.perf_counter() - t) * 1e3, "cpu_ms": (time.process_time() - cpu) * 1e3,
                  "origin": tok._tables_origin}))
"""


def open_ms(name: str, files: dict[str, bytes], runs: int) -> tuple[float, float, str]:
    with tempfile.TemporaryDirectory() as tmp:
        shipped = Path(tmp) / "files.pickle"
        shipped.write_bytes(pickle.dumps(files))
        env = {**os.environ, "FENNIMAR_DATA_DIR": str(Path(tmp) / "no-data"), "TMPDIR": tmp}
        results = [json.loads(subprocess.run([sys.executable, "-c", OPEN, str(shipped), name], env=env,
                                             capture_output=True, text=True, check=True).stdout)
                   for _ in range(runs)]
    return (statistics.median(r["ms"] for r in results), statistics.median(r["cpu_ms"] for r in results),
            results[-1]["origin"])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--encodings", nargs="+", default=["cl100k_base", "o200k_base", "llama3"])
    args = ap.parse_args()

    import fennimar
    from fennimar.corpus.encoding_files import compiled_file_name, read_encoding_files
    from fennimar.paths import default_data_dir

    report = {}
    for name in args.encodings:
        fennimar.get_encoding(name)  # fetched and compiled in the data directory
        files = read_encoding_files(name, default_data_dir())
        without = {k: v for k, v in files.items() if k != compiled_file_name(name)}
        mapped, mapped_cpu, mapped_origin = open_ms(name, files, args.runs)
        built, built_cpu, built_origin = open_ms(name, without, args.runs)
        report[name] = {"with_compiled_file_ms": round(mapped, 1), "with_compiled_file_cpu_ms": round(mapped_cpu, 1),
                        "tables": mapped_origin, "without_compiled_file_ms": round(built, 1),
                        "without_compiled_file_cpu_ms": round(built_cpu, 1), "tables_without": built_origin}
        print(f"{name:14} with the compiled file {mapped:7.1f} ms wall, {mapped_cpu:6.1f} ms CPU ({mapped_origin}); "
              f"without {built:7.1f} ms wall, {built_cpu:6.1f} ms CPU ({built_origin})")
    out = REPO / "benchmarks" / "results" / "worker_open.json"
    out.parent.mkdir(exist_ok=True)
    out.write_text(json.dumps(report, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
