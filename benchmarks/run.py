"""Speed, memory and load-time benchmarks of fennimar.

Usage: python benchmarks/run.py [--quick] [--encodings cl100k_base,...] [--files en.txt,...]
                                [--runs N] [--sections corpus,batch,sweep,worst] [--corpus DIR]

Three figures per encoding and corpus file, each the median of --runs runs:
  cold    a fresh tokenizer encodes the file: its first text;
  steady  a fresh tokenizer first encodes the other corpus files, then this
          one, once: the state of a long job meeting new text (the headline);
  hot     the same text encoded again and again: every cache is warm, so
          this is flatter than any new text runs.
Worst cases (random letters, CJK, bytes, ...) run on a fresh tokenizer, first
pass, at 100 kB and 1 MB.

Times are the process's CPU time (time.process_time), so that other work on a
shared machine shows up less; encode_batch reports wall time and CPU time.
Prints a table and writes the figures to benchmarks/results/latest.json and to
a copy named after the date.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import random
import statistics
import time
import sys
from pathlib import Path

import fennimar
from fennimar import Tokenizer, catalog

# The checkout's and the shared corpus's paths, as the tests find them.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from repo_paths import REPO, corpus_dir  # noqa: E402

DEFAULT_CORPUS = corpus_dir()
CORPUS_FILES = ["en.txt", "code.txt", "zh.txt", "ja.txt", "ru.txt", "de_fr_es.txt"]
ENCODINGS = ["cl100k_base", "o200k_base", "llama3", "qwen3"]
SECTIONS = ["corpus", "batch", "sweep", "worst"]
VOCAB_FILE = {e.name: e.vocab_file for e in catalog.BUILTINS}

cpu_clock = time.process_time


def median_seconds(fn, runs: int, warmup: int = 1, clock=cpu_clock) -> float:
    """Median time of fn() over runs calls after warmup calls (hot figures)."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(runs):
        t = clock()
        fn()
        times.append(clock() - t)
    return statistics.median(times)


def median_first_pass(make, prepare, fn, runs: int) -> float:
    """Median time of fn(tok) on a fresh tokenizer tok = make() after prepare(tok)
    (cold and steady figures: every run starts with empty caches)."""
    times = []
    for _ in range(runs):
        tok = make()
        prepare(tok)
        t = cpu_clock()
        fn(tok)
        times.append(cpu_clock() - t)
        del tok
    return statistics.median(times)


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def machine() -> dict:
    model = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {"cpu": model or platform.processor(), "cores": os.cpu_count(), "python": platform.python_version(),
            "platform": platform.platform(), "fennimar": fennimar.__version__,
            "date": time.strftime("%Y-%m-%d %H:%M:%S"), "load_average": os.getloadavg()[0]}


def worst_cases(n: int, rng: random.Random) -> dict[str, str | bytes]:
    lower = "abcdefghijklmnopqrstuvwxyz"
    return {
        "random lowercase": "".join(rng.choice(lower) for _ in range(n)),
        "random letters": "".join(rng.choice(lower + lower.upper()) for _ in range(n)),
        "random CJK": "".join(chr(rng.randrange(0x4E00, 0x9FA6)) for _ in range(n // 3)),
        "random bytes": bytes(rng.randrange(256) for _ in range(n)),
        "single letter": "a" * n,
        "digits": "".join(rng.choice("0123456789") for _ in range(n)),
        "spaces": " " * n,
        "endoftext x N": "<|endoftext|>" * (n // 13),
    }


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="3 runs per figure instead of 5")
    ap.add_argument("--runs", type=int, help="runs per figure (overrides --quick)")
    ap.add_argument("--encodings", default=",".join(ENCODINGS))
    ap.add_argument("--files", default=",".join(CORPUS_FILES), help="corpus files to measure")
    ap.add_argument("--sections", default=",".join(SECTIONS), help="any of " + ",".join(SECTIONS))
    ap.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS)
    ap.add_argument("--out", type=Path, default=REPO / "benchmarks" / "results" / "latest.json")
    args = ap.parse_args()
    runs = args.runs or (3 if args.quick else 5)
    sections = set(args.sections.split(","))
    unknown = sections - set(SECTIONS)
    if unknown:
        ap.error(f"unknown sections: {', '.join(sorted(unknown))}")
    data_dir = fennimar.default_data_dir()
    results: dict = {"machine": machine(), "runs_per_figure": runs, "clock": "process CPU time",
                     "encodings": {}}

    # Every corpus file is read (the steady figures warm up on all of them);
    # only the files in --files are measured.
    corpus: dict[str, str] = {}
    if args.corpus.is_dir():
        for name in CORPUS_FILES:
            p = args.corpus / name
            if p.exists():
                corpus[name] = p.read_text(encoding="utf-8")
    else:
        print(f"corpus not found at {args.corpus}: corpus figures skipped")
    measured = [f for f in args.files.split(",") if f in corpus]

    print(f"machine: {results['machine']}")
    for enc in args.encodings.split(","):
        if not (data_dir / VOCAB_FILE.get(enc, enc + ".vocab")).exists():
            print(f"{enc}: not fetched, skipped")
            continue
        r: dict = {}
        results["encodings"][enc] = r

        def fresh(enc=enc):
            return Tokenizer(enc, str(data_dir))

        gc.collect()
        before = rss_bytes()
        r["construction_ms"] = round(median_seconds(fresh, runs, warmup=1, clock=time.perf_counter) * 1000, 1)
        held = [fresh() for _ in range(3)]
        r["rss_per_tokenizer_mb"] = round((rss_bytes() - before) / 3 / 1e6, 1)
        del held
        tok = fresh()
        print(f"\n== {enc}: construction {r['construction_ms']} ms, ~{r['rss_per_tokenizer_mb']} MB per tokenizer")

        if "corpus" in sections and measured:
            print(f"{'file':<14}{'op':<17}{'cold':>8}{'steady':>8}{'hot':>8}  MB/s (CPU time)")
            r["corpus"] = {}
            for name in measured:
                text = corpus[name]
                others = [t for n, t in corpus.items() if n != name]
                mb = len(text.encode()) / 1e6
                ids = tok.encode_ordinary(text)
                figures: dict = {"mb": round(mb, 3), "tokens": len(ids)}
                for op in ("encode_ordinary", "count"):
                    def call(t, op=op):
                        return getattr(t, op)(text)
                    cold = median_first_pass(fresh, lambda t: None, call, runs)
                    steady = median_first_pass(fresh, lambda t: [t.count(o) for o in others], call, runs)
                    hot = median_seconds(lambda: call(tok), runs)
                    figures[op] = {k: round(mb / s, 1) for k, s in (("cold", cold), ("steady", steady), ("hot", hot))}
                    f = figures[op]
                    print(f"{name:<14}{op:<17}{f['cold']:8.1f}{f['steady']:8.1f}{f['hot']:8.1f}", flush=True)
                s = median_seconds(lambda: tok.decode_bytes(ids), runs)
                figures["decode_bytes"] = {"hot": round(mb / s, 1)}
                print(f"{name:<14}{'decode_bytes':<17}{'':>8}{'':>8}{mb / s:8.1f}", flush=True)
                r["corpus"][name] = figures

        multi = args.corpus / "multi.jsonl"
        if "batch" in sections and multi.exists():
            docs = [json.loads(line)["text"] for line in multi.read_text(encoding="utf-8").splitlines()]
            mb = sum(len(d.encode()) for d in docs) / 1e6
            batch: dict = {}
            for threads in (1, 2):
                wall = median_seconds(lambda: tok.encode_batch(docs, threads=threads), runs, clock=time.perf_counter)
                cpu = median_seconds(lambda: tok.encode_batch(docs, threads=threads), runs)
                batch[f"threads_{threads}"] = {"wall_mb_s": round(mb / wall, 1), "cpu_s": round(cpu, 4)}
            batch["wall_speedup"] = round(batch["threads_2"]["wall_mb_s"] / batch["threads_1"]["wall_mb_s"], 2)
            # What two free cores would give: twice the work per CPU-second of one thread.
            batch["cpu_speedup"] = round(2 * batch["threads_1"]["cpu_s"] / batch["threads_2"]["cpu_s"], 2)
            r["encode_batch_multi"] = batch
            print(f"multi.jsonl encode_batch (hot): t1 {batch['threads_1']['wall_mb_s']} MB/s, "
                  f"t2 {batch['threads_2']['wall_mb_s']} MB/s wall (x{batch['wall_speedup']}), "
                  f"x{batch['cpu_speedup']} in CPU time", flush=True)

        if "sweep" in sections and "en.txt" in corpus:
            en = corpus["en.txt"]
            sweep = {}
            for size in (10, 100, 1000, 10000):
                piece = en[:size]
                reps = max(10, 200000 // size)
                s = median_seconds(lambda: [tok.encode_ordinary(piece) for _ in range(reps)], runs) / reps
                c = median_seconds(lambda: [tok.count(piece) for _ in range(reps)], runs) / reps
                sweep[str(size)] = {"encode_us": round(s * 1e6, 2), "count_us": round(c * 1e6, 2)}
                print(f"{size:>6} B doc (hot)  encode {s * 1e6:.2f} us  count {c * 1e6:.2f} us", flush=True)
            r["size_sweep"] = sweep

        if "worst" in sections:
            worst = {}
            rng = random.Random(1)
            small, large = worst_cases(100_000, rng), worst_cases(1_000_000, rng)
            print(f"{'worst case (cold)':<20}{'ms @100k':>10}{'ms @1M':>10}{'1M/100k':>9}{'ms/MB':>8}")
            for case in small:
                def call(text):
                    return lambda t: t.encode(text, allowed_special="all")
                s1 = median_first_pass(fresh, lambda t: None, call(small[case]), runs)
                s2 = median_first_pass(fresh, lambda t: None, call(large[case]), runs)
                size = len(large[case]) if isinstance(large[case], bytes) else len(large[case].encode())
                ms_per_mb = s2 * 1000 / size * 1e6
                worst[case] = {"ms_100k": round(s1 * 1000, 2), "ms_1m": round(s2 * 1000, 2),
                               "ratio": round(s2 / s1, 2), "ms_per_mb": round(ms_per_mb, 2)}
                print(f"{case:<20}{s1 * 1000:10.2f}{s2 * 1000:10.2f}{s2 / s1:9.1f}{ms_per_mb:8.1f}", flush=True)
            r["worst_cases"] = worst

    args.out.parent.mkdir(parents=True, exist_ok=True)
    text = json.dumps(results, indent=2)
    args.out.write_text(text)
    dated = args.out.with_name(time.strftime("%Y%m%d-%H%M%S") + ".json")
    dated.write_text(text)
    print(f"\nwrote {args.out} and {dated.name}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
