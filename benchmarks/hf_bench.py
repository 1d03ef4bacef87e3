"""fennimar.hf's tokenizer call against transformers' fast tokenizer on the same files.

Usage: python benchmarks/hf_bench.py --dir DIR [--texts 1000] [--runs 3] [--bytes 4000]
                                      [--chat-template FILE] [--streams 1024]

DIR holds tokenizer.json and tokenizer_config.json (for example the qwen3
files of the npm package the data routes use). The goal's call,
    tok(texts, padding=True, truncation=True, max_length=512, return_tensors="np"),
on --texts texts cut from the shared corpus files (--bytes each, at a line
start, mixed over the files in a seeded order), by fennimar.hf on one thread
(threads=1) and by transformers with the tokenizer library's thread pool at
one thread (RAYON_NUM_THREADS=1, set before it is imported); also both
without padding and truncation, and fennimar's encode_batch alone. CPU
seconds (process time), the fastest of --runs after a warm-up; MB/s of text.
Goal: fennimar.hf >= 30x transformers on the goal's call.

Also apply_chat_template(tokenize=True) on --texts conversations (a user and
an assistant turn each, cut from the same texts), with the directory's own
template or the one in --chat-template (trl's qwen3.jinja goes through the
native renderer), goal >= 20x; and serving: --streams sequences of 64 ids
advanced one id a step by BatchDetokenizer, against transformers'
batch_decode of the whole sequences each step (goal >= 10x).
"""

from __future__ import annotations

import argparse
import os
import random
import sys
import time
from pathlib import Path

os.environ["RAYON_NUM_THREADS"] = "1"
os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
from repo_paths import corpus_dir  # noqa: E402

FILES = ("en.txt", "code.txt", "de_fr_es.txt", "ru.txt", "zh.txt", "ja.txt")


def sample_texts(n: int, size: int, seed: int = 7) -> list[str]:
    rng = random.Random(seed)
    sources = [(corpus_dir() / f).read_text(encoding="utf-8") for f in FILES if (corpus_dir() / f).is_file()]
    if not sources:
        sys.exit(f"hf_bench: no corpus files in {corpus_dir()}")
    out = []
    for _ in range(n):
        text = rng.choice(sources)
        start = text.find("\n", rng.randrange(max(1, len(text) - size))) + 1
        out.append(text[start : start + rng.randrange(size // 4, size)])
    return out


def best(fn, runs: int) -> float:
    fn()
    times = []
    for _ in range(runs):
        t0 = time.process_time()
        fn()
        times.append(time.process_time() - t0)
    return min(times)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--texts", type=int, default=1000)
    ap.add_argument("--bytes", type=int, default=4000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--chat-template")
    ap.add_argument("--streams", type=int, default=1024)
    args = ap.parse_args()

    import fennimar.hf
    from transformers import AutoTokenizer

    texts = sample_texts(args.texts, args.bytes)
    mb = sum(len(t.encode("utf-8")) for t in texts) / 1e6
    ours = fennimar.hf.from_pretrained(args.dir)
    ours.threads = 1
    ref = AutoTokenizer.from_pretrained(args.dir)
    for tok in (ours, ref):
        if tok.pad_token is None:
            tok.pad_token = tok.eos_token
    goal = dict(padding=True, truncation=True, max_length=512, return_tensors="np")
    a, b = ours(texts, **goal), ref(texts, **goal)
    assert (a["input_ids"] == b["input_ids"]).all() and (a["attention_mask"] == b["attention_mask"]).all()

    rows = [
        ("fennimar.hf, goal's call", best(lambda: ours(texts, **goal), args.runs)),
        ("transformers, goal's call", best(lambda: ref(texts, **goal), args.runs)),
        ("fennimar.hf, no padding/truncation", best(lambda: ours(texts), args.runs)),
        ("transformers, no padding/truncation", best(lambda: ref(texts), args.runs)),
        ("encode_batch alone", best(lambda: ours.encoding.encode_batch(texts, threads=1, with_special=True), args.runs)),
    ]
    print(f"{len(texts)} texts, {mb:.2f} MB, {args.dir}")
    for name, seconds in rows:
        print(f"  {name:40s} {seconds * 1000:9.1f} ms  {mb / seconds:8.2f} MB/s")
    print(f"  goal's call: fennimar.hf is {rows[1][1] / rows[0][1]:.1f}x transformers (goal >= 30x)")
    chat(args, ours, ref, texts)
    detokenize(args, ours, ref, texts)


def chat(args, ours, ref, texts: list[str]) -> None:
    if args.chat_template:
        ours.chat_template = ref.chat_template = Path(args.chat_template).read_text(encoding="utf-8")
    conversations = [[{"role": "user", "content": t[:200]}, {"role": "assistant", "content": t[200:800]}]
                     for t in texts]
    from fennimar.hf.chat import native_format

    a = ours.apply_chat_template(conversations, return_dict=False)
    b = ref.apply_chat_template(conversations, return_dict=False)
    same = sum(x == list(y) for x, y in zip(a, b))
    t_ours = best(lambda: ours.apply_chat_template(conversations, return_dict=False), args.runs)
    t_ref = best(lambda: ref.apply_chat_template(conversations, return_dict=False), args.runs)
    how = "native" if native_format(ours.chat_template) else "jinja2"
    print(f"apply_chat_template(tokenize=True), {len(conversations)} conversations ({how}; {same} equal to transformers')")
    print(f"  fennimar.hf {t_ours * 1000:9.1f} ms, transformers {t_ref * 1000:9.1f} ms: {t_ref / t_ours:.1f}x (goal >= 20x)")


def detokenize(args, ours, ref, texts: list[str]) -> None:
    from fennimar.hf import BatchDetokenizer

    sequences = [ref.encode(t, add_special_tokens=False)[:64] for t in texts[: args.streams]]
    while len(sequences) < args.streams:
        sequences += sequences[: args.streams - len(sequences)]
    steps = min(map(len, sequences))

    def ours_run():
        batch = BatchDetokenizer(ours, [s[:0] for s in sequences])
        for k in range(steps):
            batch.step([s[k] for s in sequences])

    def ref_run():
        for k in range(1, steps + 1):
            ref.batch_decode([s[:k] for s in sequences])

    t_ours, t_ref = best(ours_run, 1), best(ref_run, 1)
    print(f"serving: {args.streams} streams x {steps} steps, one id a step")
    print(f"  BatchDetokenizer {t_ours * 1000:9.1f} ms, batch_decode of the whole each step {t_ref * 1000:9.1f} ms: "
          f"{t_ref / t_ours:.1f}x (goal >= 10x)")


if __name__ == "__main__":
    main()
