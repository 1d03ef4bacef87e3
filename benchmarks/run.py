"""Speed, memory and load-time benchmarks of fennimar.

Usage: python benchmarks/run.py [--quick] [--encodings cl100k_base,...] [--corpus DIR]

Every figure is the median of several runs after a warm-up, in one process.
Prints a table and writes the same figures to benchmarks/results/latest.json.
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
from pathlib import Path

import fennimar
from fennimar import Tokenizer, catalog

REPO = Path(__file__).resolve().parents[1]
DEFAULT_CORPUS = REPO.parent / "shared" / "corpus"
CORPUS_FILES = ["en.txt", "code.txt", "zh.txt", "ja.txt", "ru.txt", "de_fr_es.txt"]
ENCODINGS = ["cl100k_base", "o200k_base", "llama3", "qwen3"]
VOCAB_FILE = {e.name: e.vocab_file for e in catalog.BUILTINS}


def median_seconds(fn, runs: int, warmup: int = 1) -> float:
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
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
            "date": time.strftime("%Y-%m-%d %H:%M:%S")}


def worst_cases(n: int, rng: random.Random) -> dict[str, str]:
    cjk = "".join(chr(rng.randrange(0x4E00, 0x9FA6)) for _ in range(n // 3))
    return {
        "single letter": "a" * n,
        "random letters": "".join(rng.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(n)),
        "random CJK": cjk,
        "digits": "".join(rng.choice("0123456789") for _ in range(n)),
        "spaces": " " * n,
        "random bytes": bytes(rng.randrange(256) for _ in range(n)),
        "endoftext x N": "<|endoftext|>" * (n // 13),
    }


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="fewer runs")
    ap.add_argument("--encodings", default=",".join(ENCODINGS))
    ap.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS)
    ap.add_argument("--out", type=Path, default=REPO / "benchmarks" / "results" / "latest.json")
    args = ap.parse_args()
    runs = 3 if args.quick else 5
    data_dir = fennimar.default_data_dir()
    results: dict = {"machine": machine(), "runs_per_figure": runs, "encodings": {}}
    rows: list[str] = []

    def row(*cols):
        line = "  ".join(str(c) for c in cols)
        rows.append(line)
        print(line, flush=True)

    corpus = {}
    if args.corpus.is_dir():
        for name in CORPUS_FILES:
            p = args.corpus / name
            if p.exists():
                corpus[name] = p.read_text(encoding="utf-8")
    else:
        print(f"corpus not found at {args.corpus}: corpus figures skipped")

    print(f"machine: {results['machine']}")
    for enc in args.encodings.split(","):
        if not (data_dir / VOCAB_FILE.get(enc, enc + ".vocab")).exists():
            print(f"{enc}: not fetched, skipped")
            continue
        r: dict = {}
        results["encodings"][enc] = r
        gc.collect()
        before = rss_bytes()
        load_s = median_seconds(lambda: Tokenizer(enc, str(data_dir)), runs, warmup=1)
        held = [Tokenizer(enc, str(data_dir)) for _ in range(3)]
        r["construction_ms"] = round(load_s * 1000, 1)
        r["rss_per_tokenizer_mb"] = round((rss_bytes() - before) / 3 / 1e6, 1)
        del held
        tok = Tokenizer(enc, str(data_dir))
        print(f"\n== {enc}: construction {r['construction_ms']} ms, ~{r['rss_per_tokenizer_mb']} MB per tokenizer")
        row(f"{'file':<14}", f"{'op':<16}", f"{'MB/s':>9}", f"{'Mtok/s':>8}")
        r["corpus"] = {}
        for name, text in corpus.items():
            data = text.encode()
            mb = len(data) / 1e6
            ids = tok.encode_ordinary(text)
            ntok = len(ids)
            figures = {}
            for op, fn in (
                ("encode_ordinary", lambda: tok.encode_ordinary(text)),
                ("encode", lambda: tok.encode(text)),
                ("count", lambda: tok.count(text)),
            ):
                s = median_seconds(fn, runs)
                figures[op] = {"mb_s": round(mb / s, 1), "mtok_s": round(ntok / s / 1e6, 2)}
                row(f"{name:<14}", f"{op:<16}", f"{mb / s:9.1f}", f"{ntok / s / 1e6:8.2f}")
            s = median_seconds(lambda: tok.decode_bytes(ids), runs)
            figures["decode_bytes"] = {"mb_s": round(mb / s, 1), "mtok_s": round(ntok / s / 1e6, 2)}
            row(f"{name:<14}", f"{'decode_bytes':<16}", f"{mb / s:9.1f}", f"{ntok / s / 1e6:8.2f}")
            r["corpus"][name] = figures

        multi = args.corpus / "multi.jsonl"
        if multi.exists():
            docs = [json.loads(line)["text"] for line in multi.read_text(encoding="utf-8").splitlines()]
            mb = sum(len(d.encode()) for d in docs) / 1e6
            batch = {}
            for threads in (1, 2):
                s = median_seconds(lambda: tok.encode_batch(docs, threads=threads), runs)
                batch[f"threads_{threads}_mb_s"] = round(mb / s, 1)
            batch["speedup"] = round(batch["threads_2_mb_s"] / batch["threads_1_mb_s"], 2)
            r["encode_batch_multi"] = batch
            row("multi.jsonl", "encode_batch", f"t1 {batch['threads_1_mb_s']} MB/s", f"t2 {batch['threads_2_mb_s']} MB/s",
                f"x{batch['speedup']}")

        if "en.txt" in corpus:
            en = corpus["en.txt"]
            sweep = {}
            for size in (10, 100, 1000, 10000):
                piece = en[:size]
                reps = max(10, 200000 // size)
                s = median_seconds(lambda: [tok.encode_ordinary(piece) for _ in range(reps)], runs) / reps
                c = median_seconds(lambda: [tok.count(piece) for _ in range(reps)], runs) / reps
                sweep[str(size)] = {"encode_us": round(s * 1e6, 2), "count_us": round(c * 1e6, 2)}
                row(f"{size:>6} B doc", "per call", f"encode {s * 1e6:.2f} us", f"count {c * 1e6:.2f} us")
            r["size_sweep"] = sweep

        worst = {}
        rng = random.Random(1)
        small, large = worst_cases(100_000, rng), worst_cases(1_000_000, rng)
        for case in small:
            f = (lambda t: (lambda: tok.encode(t, allowed_special="all")))
            s1 = median_seconds(f(small[case]), runs)
            s2 = median_seconds(f(large[case]), runs)
            ms_per_mb = s2 * 1000 / (len(large[case]) if isinstance(large[case], bytes) else len(large[case].encode())) * 1e6
            worst[case] = {"ms_100k": round(s1 * 1000, 2), "ms_1m": round(s2 * 1000, 2),
                           "ratio": round(s2 / s1, 2), "ms_per_mb": round(ms_per_mb, 2)}
            row(f"{case:<16}", "worst case", f"{s1 * 1000:.2f} ms @100k", f"{s2 * 1000:.2f} ms @1M",
                f"x{s2 / s1:.1f}", f"{ms_per_mb:.1f} ms/MB")
        r["worst_cases"] = worst

    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(results, indent=2))
    print(f"\nwrote {args.out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
