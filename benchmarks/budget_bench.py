"""Throughput of the token-budget helpers against encode_ordinary.

Usage: python benchmarks/budget_bench.py [--quick] [--encodings cl100k_base,...] [--corpus DIR]

For every encoding and corpus file, the file is cut into documents of about
32 KiB (at line ends) and each method runs over all of them: encode_ordinary,
encode_with_offsets, chunk(text, 512), chunk(text, 512, overlap=64) and
count(text, limit=512). Figures are CPU seconds (process time, so other
work on a shared machine disturbs them less than wall time): the methods
take turns within every pass, and each keeps its fastest pass after a
warm-up pass, so that a busy spell on the machine does not land on one
method only. They are printed as MB/s and as a percentage of
encode_ordinary's throughput.
"""

from __future__ import annotations

import argparse
import time
import sys
from pathlib import Path

from fennimar import get_encoding

# The checkout's and the shared corpus's paths, as the tests find them.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from repo_paths import corpus_dir  # noqa: E402

DEFAULT_CORPUS = corpus_dir()
CORPUS_FILES = ["en.txt", "code.txt", "zh.txt", "ja.txt", "ru.txt", "de_fr_es.txt"]
ENCODINGS = ["cl100k_base", "o200k_base", "llama3", "qwen3"]
DOC_CHARS = 32 * 1024


def documents(text: str, size: int) -> list[str]:
    docs, at = [], 0
    while at < len(text):
        end = text.find("\n", at + size)
        end = len(text) if end < 0 else end + 1
        docs.append(text[at:end])
        at = end
    return docs


def fastest_cpu_seconds(fns: dict, runs: int) -> dict[str, float]:
    best = {name: float("inf") for name in fns}
    for run in range(runs + 1):
        for name, fn in fns.items():
            t = time.process_time()
            fn()
            if run > 0:  # the first pass warms up
                best[name] = min(best[name], time.process_time() - t)
    return best


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="fewer runs, less text")
    ap.add_argument("--encodings", default=",".join(ENCODINGS))
    ap.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS)
    args, _ = ap.parse_known_args()  # shares BENCH_ARGS with run.py
    if not args.corpus.is_dir():
        print(f"budget_bench: no corpus at {args.corpus}; skipped")
        return 0
    runs = 3 if args.quick else 7
    limit_chars = 256 * 1024 if args.quick else 1024 * 1024
    methods = {
        "encode_with_offsets": lambda tok, d: tok.encode_with_offsets(d, disallowed_special=()),
        "chunk 512": lambda tok, d: tok.chunk(d, 512),
        "chunk 512/64": lambda tok, d: tok.chunk(d, 512, 64),
        "count limit=512": lambda tok, d: tok.count(d, limit=512),
    }
    print(f"{'encoding':<12} {'corpus':<12} {'encode_ordinary':>16}" + "".join(f" {m:>24}" for m in methods))
    worst: dict[str, float] = {m: 1e9 for m in methods}
    for name in args.encodings.split(","):
        tok = get_encoding(name)
        for file in CORPUS_FILES:
            path = args.corpus / file
            if not path.exists():
                continue
            docs = documents(path.read_text(encoding="utf-8")[:limit_chars], DOC_CHARS)
            mb = sum(len(d.encode()) for d in docs) / 1e6
            fns = {"encode_ordinary": lambda: [tok.encode_ordinary(d) for d in docs]}
            for m, fn in methods.items():
                fns[m] = lambda fn=fn: [fn(tok, d) for d in docs]
            seconds = fastest_cpu_seconds(fns, runs)
            base = seconds["encode_ordinary"]
            row = f"{name:<12} {file:<12} {mb / base:>11.1f} MB/s"
            for m in methods:
                share = base / seconds[m] * 100
                worst[m] = min(worst[m], share)
                row += f" {mb / seconds[m]:>10.1f} MB/s ({share:>4.0f}%)"
            print(row, flush=True)
    print("lowest share of encode_ordinary: " + ", ".join(f"{m} {v:.0f}%" for m, v in worst.items()))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
