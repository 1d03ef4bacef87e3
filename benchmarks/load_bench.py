"""Loading benchmarks: construction from the compiled file, building and
writing it on first use, memory per process, and the first text of a fresh
process against the steady state.

Usage: python benchmarks/load_bench.py [--quick] [--encodings cl100k_base,...] [--corpus DIR]

Goals checked (printed as ok / MISSED):
  - Tokenizer(name) with the compiled file in the page cache, median of 10
    fresh constructions: cl100k_base <= 10 ms, o200k_base <= 15 ms, others <= 20 ms;
  - building and writing the compiled file on first use <= 2x building the
    tables from the data files alone (needs the test-only module of the
    developer build, FENNIMAR_TESTING_MODULE_DIR);
  - private memory (USS) added by each further process holding o200k_base
    <= 5 MB; PSS for 1, 2 and 4 processes;
  - a fresh process's first encode of en.txt / zh.txt >= 90% of the
    steady-state throughput (after warming up on the other corpus files),
    by count() (the tokenizer alone) and by encode_ordinary(). The two kinds
    of process alternate; the ratio is the median over neighbouring pairs.
Times are wall-clock medians and CPU-time medians: on a shared machine the
CPU times are the steadier figure. Writes benchmarks/results/load.json.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

from fennimar import catalog

# The checkout's and the shared corpus's paths, as the tests find them.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from repo_paths import REPO, corpus_dir  # noqa: E402

DEFAULT_CORPUS = corpus_dir()
ENCODINGS = list(catalog.BUILTIN_NAMES)
LOAD_GOAL_MS = {"cl100k_base": 10.0, "o200k_base": 15.0}
OTHER_LOAD_GOAL_MS = 20.0
# The data files each encoding is built from (class and NFC tables included).
DATA_FILES = {e.name: list(e.files) for e in catalog.BUILTINS}


def verdict(ok: bool) -> str:
    return "ok" if ok else "MISSED"


def run_child(code: str) -> dict:
    """Runs code in a fresh interpreter; its last stdout line is JSON."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def construction(enc: str, data_dir: Path, runs: int) -> dict:
    # A fresh process, so nothing of an earlier construction is reused; the
    # first construction makes sure the file exists and is in the page cache.
    return run_child(f"""
        import json, statistics, time
        from _fennimar import Tokenizer
        Tokenizer({enc!r}, {str(data_dir)!r})
        wall, cpu = [], []
        for _ in range({runs}):
            w, c = time.perf_counter(), time.process_time()
            t = Tokenizer({enc!r}, {str(data_dir)!r})
            cpu.append(time.process_time() - c)
            wall.append(time.perf_counter() - w)
            del t
        print(json.dumps({{"wall_ms": statistics.median(wall) * 1e3, "cpu_ms": statistics.median(cpu) * 1e3}}))
    """)


def first_use(enc: str, data_dir: Path) -> dict | None:
    """Building and writing the compiled file in a fresh directory, against
    building the tables alone (the test-only module's uncompiled load)."""
    testing_dir = os.environ.get("FENNIMAR_TESTING_MODULE_DIR")
    if not testing_dir or not list(Path(testing_dir).glob("_fennimar_testing*")):
        return None
    with tempfile.TemporaryDirectory() as tmp:
        for f in DATA_FILES[enc]:
            if (data_dir / f).exists():
                shutil.copy(data_dir / f, Path(tmp) / f)
        return run_child(f"""
            import json, os, sys, time
            sys.path.insert(0, os.environ["FENNIMAR_TESTING_MODULE_DIR"])
            import _fennimar_testing
            from _fennimar import Tokenizer
            c = time.process_time(); w = time.perf_counter()
            _fennimar_testing.encode_uncompiled({enc!r}, {tmp!r}, [])
            build_cpu, build_wall = time.process_time() - c, time.perf_counter() - w
            c = time.process_time(); w = time.perf_counter()
            Tokenizer({enc!r}, {tmp!r})
            first_cpu, first_wall = time.process_time() - c, time.perf_counter() - w
            print(json.dumps({{"build_ms": build_wall * 1e3, "build_cpu_ms": build_cpu * 1e3,
                               "first_use_ms": first_wall * 1e3, "first_use_cpu_ms": first_cpu * 1e3}}))
        """)


HOLDER = """
import sys, time
from _fennimar import Tokenizer
tok = None
if sys.argv[1] != "-":
    tok = Tokenizer(sys.argv[1], sys.argv[2])
    tok.encode_ordinary("warm the workspaces: hello world, 你好, привет " * 50)
print("ready", flush=True)
sys.stdin.readline()
"""


def smaps(pid: int) -> dict[str, int]:
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        key, value = line.split(":", 1)
        fields[key] = int(value.split()[0]) * 1024
    return fields


def memory(enc: str, data_dir: Path) -> dict:
    """USS and PSS of processes holding the tokenizer; the USS added is
    measured against a process that only imported the module."""

    def start(n: int, name: str) -> list[subprocess.Popen]:
        procs = [subprocess.Popen([sys.executable, "-c", HOLDER, name, str(data_dir)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True) for _ in range(n)]
        for p in procs:
            assert p.stdout.readline().strip() == "ready"
        return procs

    def stop(procs: list[subprocess.Popen]) -> None:
        for p in procs:
            p.stdin.write("\n")
            p.stdin.flush()
            p.wait()

    def uss(f: dict[str, int]) -> int:
        return f["Private_Clean"] + f["Private_Dirty"]

    bare = start(1, "-")
    base_uss = uss(smaps(bare[0].pid))
    stop(bare)
    out = {}
    for n in (1, 2, 4):
        procs = start(n, enc)
        rollups = [smaps(p.pid) for p in procs]
        stop(procs)
        out[f"pss_mb_{n}"] = round(sum(r["Pss"] for r in rollups) / n / 2**20, 1)
        out[f"uss_added_mb_{n}"] = round(statistics.median(uss(r) - base_uss for r in rollups) / 2**20, 1)
    return out


def first_text(enc: str, data_dir: Path, corpus: Path, name: str, runs: int, how: str) -> dict:
    """Throughput of a fresh process's first encode of corpus/name, and of
    the same encode after the other corpus files (CPU time, median of runs).
    `how` is the method: encode_ordinary, or count, which builds no Python
    list and so shows the tokenizer alone (a fresh process also creates the
    Python int of every id it returns for the first time)."""
    others = [f for f in ["en.txt", "code.txt", "zh.txt", "ja.txt", "ru.txt", "de_fr_es.txt"] if f != name]
    code = """
        import json, os, sys, time
        # One core for every process: a process moved between cores mid-way
        # meets cold caches there, which would blur a 20-100 ms figure.
        if hasattr(os, "sched_setaffinity"):
            os.sched_setaffinity(0, {{max(os.sched_getaffinity(0))}})
        from _fennimar import Tokenizer
        enc, data_dir, corpus, name, warm, how = sys.argv[1:7]
        tok = Tokenizer(enc, data_dir)
        run = getattr(tok, how)
        if warm == "1":
            for f in {others!r}:
                run(open(corpus + "/" + f, encoding="utf-8").read())
        text = open(corpus + "/" + name, encoding="utf-8").read()
        c = time.process_time()
        run(text)
        print(json.dumps({{"cpu_s": time.process_time() - c, "bytes": len(text.encode())}}))
    """.format(others=others)
    # The two kinds of process take turns, so that a machine whose speed
    # drifts (a shared VM) slows both alike instead of skewing the ratio.
    times: dict[str, list[float]] = {"0": [], "1": []}
    for _ in range(runs):
        for warm in ("0", "1"):
            out = subprocess.run([sys.executable, "-c", textwrap.dedent(code), enc, str(data_dir), str(corpus), name, warm, how],
                                 capture_output=True, text=True, check=True)
            row = json.loads(out.stdout.strip().splitlines()[-1])
            times[warm].append(row["cpu_s"])
    res = {"first": row["bytes"] / statistics.median(times["0"]) / 1e6,
           "steady": row["bytes"] / statistics.median(times["1"]) / 1e6}
    # The ratio of each pair of neighbouring runs, then the median of those.
    res["ratio"] = statistics.median(s / f for f, s in zip(times["0"], times["1"]))
    return res


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="fewer runs, cl100k_base and o200k_base only")
    ap.add_argument("--encodings", default=",".join(ENCODINGS))
    ap.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS)
    args = ap.parse_args()
    from fennimar.paths import default_data_dir

    data_dir = default_data_dir()
    encodings = ["cl100k_base", "o200k_base"] if args.quick else args.encodings.split(",")
    # First-text figures are single encodes of 20-100 ms, which this class of
    # machine (a shared VM) disturbs by 10-40%: medians of many pairs.
    runs = 5 if args.quick else 11
    results: dict[str, dict] = {}
    print("Loading (compiled file in the page cache; median of 10 fresh constructions)")
    for enc in encodings:
        if not all((data_dir / f).exists() for f in DATA_FILES[enc][:1]):
            print(f"  {enc}: not in {data_dir}, skipped")
            continue
        r = results.setdefault(enc, {})
        r.update(construction(enc, data_dir, 10))
        goal = LOAD_GOAL_MS.get(enc, OTHER_LOAD_GOAL_MS)
        print(f"  {enc:14} {r['wall_ms']:6.1f} ms wall, {r['cpu_ms']:6.1f} ms CPU   goal <= {goal:.0f} ms: "
              f"{verdict(min(r['wall_ms'], r['cpu_ms']) <= goal)}")
        # Three fresh directories, the median ratio: one build is a single
        # figure of a few hundred ms, which a shared machine can double.
        uses = [u for u in (first_use(enc, data_dir) for _ in range(3)) if u]
        if uses:
            ratio = statistics.median(u["first_use_cpu_ms"] / u["build_cpu_ms"] for u in uses)
            fu = min(uses, key=lambda u: abs(u["first_use_cpu_ms"] / u["build_cpu_ms"] - ratio))
            r.update(fu)
            print(f"  {'':14} first use (build + write) {fu['first_use_ms']:6.0f} ms, tables alone "
                  f"{fu['build_ms']:6.0f} ms; CPU ratio {ratio:.2f}  goal <= 2: {verdict(ratio <= 2)}")
    if "o200k_base" in results:
        m = memory("o200k_base", data_dir)
        results["o200k_base"].update(m)
        print("Memory per process holding o200k_base (USS added over a bare interpreter; PSS)")
        for n in (1, 2, 4):
            print(f"  {n} process(es): USS added {m[f'uss_added_mb_{n}']:5.1f} MB, PSS {m[f'pss_mb_{n}']:5.1f} MB each"
                  + (f"   goal <= 5 MB: {verdict(m[f'uss_added_mb_{n}'] <= 5)}" if n > 1 else ""))
    if args.corpus.is_dir():
        print("First text of a fresh process against the steady state (MB/s of CPU time)")
        for enc in [e for e in ("cl100k_base", "o200k_base") if e in results]:
            for name in ("en.txt", "zh.txt"):
                for how in ("count", "encode_ordinary"):
                    ft = first_text(enc, data_dir, args.corpus, name, runs, how)
                    results[enc][f"first_text_{name}_{how}"] = ft
                    print(f"  {enc:14} {name:7} {how:15} first {ft['first']:6.2f}, steady {ft['steady']:6.2f}: "
                          f"{ft['ratio'] * 100:5.1f}%   goal >= 90%: {verdict(ft['ratio'] >= 0.9)}")
    else:
        print(f"First text: no corpus at {args.corpus}, skipped")
    out = REPO / "benchmarks" / "results" / "load.json"
    out.parent.mkdir(exist_ok=True)
    out.write_text(json.dumps(results, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
