"""Conversations: encode_chat_batch against rendering with jinja2 and encoding the text.

Usage: python benchmarks/chat_bench.py [--conversations 10000] [--formats qwen3,llama3,harmony]
                                       [--message-mb 10] [--runs 3]

For each format, a seeded set of conversations (system prompt, two or three
user/assistant turns from the shared corpus, some with tools, tool calls and
results; about 200 ids each) is
  - rendered by jinja2 with the published template (trl's copy, as
    transformers renders it) and the texts encoded by encode_batch (with
    special tokens) - what apply_chat_template(tokenize=True) amounts to,
    without transformers' own overhead;
  - encoded by encode_batch alone from the rendered texts;
  - encoded by encode_chat_batch, with and without the mask.
All on one thread (threads=1), in CPU seconds (process time), the fastest of
--runs passes after a warm-up pass; the goals are encode_chat_batch >= 20x
faster than render + encode, and within 1.5x of encode_batch alone.

Then one message of --message-mb MB of corpus text: encode_chat against
encode_ordinary of the text (goal: within 1.2x), and count_chat's peak of
Python memory (tracemalloc) against encode_chat's: count_chat builds no list.
With --corpus-job, only `fennimar tokenize --chat` on one worker, from
jsonl and from Parquet, against encode_chat_batch on the same conversations.

harmony's reference is openai-harmony when it is installed (it needs
TIKTOKEN_ENCODINGS_BASE: the script writes o200k_base.tiktoken into a
temporary folder from the vocabulary).
"""

from __future__ import annotations

import argparse
import base64
import os
import random
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

from fennimar import get_encoding

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests" / "python" / "support"))
from repo_paths import corpus_dir  # noqa: E402

ENCODING = {"qwen3": "qwen3", "qwen2.5": "qwen3", "llama3": "llama3", "harmony": "o200k_harmony"}
TEMPLATE = {"qwen3": "qwen3", "qwen2.5": "qwen2_5", "llama3": "llama3_1"}
TOOLS = [
    {
        "type": "function",
        "function": {
            "name": "search",
            "description": "Search the web.",
            "parameters": {
                "type": "object",
                "properties": {"query": {"type": "string", "description": "What to look for"}},
                "required": ["query"],
            },
        },
    }
]


def sentences() -> list[str]:
    out = []
    for name in ("en.txt", "code.txt", "de_fr_es.txt", "ru.txt", "zh.txt"):
        text = (corpus_dir() / name).read_text(encoding="utf-8")
        out += [line.strip() for line in text.splitlines() if 20 <= len(line.strip()) <= 300]
    return out


def conversations(n: int, fmt: str, seed: int = 1) -> list[tuple[list[dict], list | None]]:
    rng = random.Random(seed)
    pool = sentences()
    out = []
    for _ in range(n):
        tools = TOOLS if rng.random() < 0.2 else None
        messages = [{"role": "system", "content": "You are a helpful assistant."}]
        for turn in range(rng.randrange(2, 4)):
            messages.append({"role": "user", "content": rng.choice(pool)})
            if tools and turn == 0:
                messages.append(
                    {"role": "assistant", "content": "",
                     "tool_calls": [{"function": {"name": "search", "arguments": {"query": rng.choice(pool)[:40]}}}]}
                )
                messages.append({"role": "tool", "content": rng.choice(pool)})
            messages.append({"role": "assistant", "content": " ".join(rng.choice(pool) for _ in range(2))})
        out.append((messages, tools))
    return out


def fastest(fns: dict, runs: int) -> dict[str, float]:
    """CPU seconds of each function: the fastest of `runs` passes after a warm-up
    pass, the functions taking turns within each pass."""
    best = {name: float("inf") for name in fns}
    for run in range(runs + 1):
        for name, fn in fns.items():
            t = time.process_time()
            fn()
            elapsed = time.process_time() - t
            if run:
                best[name] = min(best[name], elapsed)
    return best


def harmony_reference():
    """openai-harmony's gpt-oss encoding, or None when it is not installed."""
    try:
        import openai_harmony as h
    except ImportError:
        return None
    folder = tempfile.mkdtemp(prefix="chat_bench_")
    base = get_encoding("o200k_base")
    lines = (base64.b64encode(base.decode_single_token_bytes(r)).decode() + f" {r}\n" for r in range(199998))
    Path(folder, "o200k_base.tiktoken").write_text("".join(lines))
    os.environ["TIKTOKEN_ENCODINGS_BASE"] = folder
    return h, h.load_harmony_encoding(h.HarmonyEncodingName.HARMONY_GPT_OSS)


def harmony_render(h, reference, messages, tools):
    out = [h.Message.from_role_and_content(h.Role.SYSTEM, h.SystemContent.new())]
    developer = h.DeveloperContent.new().with_instructions(messages[0]["content"])
    if tools:
        developer = developer.with_function_tools(
            [h.ToolDescription.new(t["function"]["name"], t["function"]["description"],
                                   parameters=t["function"]["parameters"]) for t in tools]
        )
    out.append(h.Message.from_role_and_content(h.Role.DEVELOPER, developer))
    for m in messages[1:]:
        if m["role"] == "user":
            out.append(h.Message.from_role_and_content(h.Role.USER, m["content"]))
        elif m["role"] == "tool":
            out.append(h.Message.from_author_and_content(h.Author.new(h.Role.TOOL, "functions.search"), m["content"])
                       .with_channel("commentary").with_recipient("assistant"))
        elif m.get("tool_calls"):
            import json

            out.append(h.Message.from_role_and_content(
                h.Role.ASSISTANT, json.dumps(m["tool_calls"][0]["function"]["arguments"], ensure_ascii=False))
                .with_channel("commentary").with_recipient("functions.search").with_content_type("<|constrain|>json"))
        else:
            out.append(h.Message.from_role_and_content(h.Role.ASSISTANT, m["content"]).with_channel("final"))
    return reference.render_conversation_for_training(h.Conversation.from_messages(out))


def bench_batch(fmt: str, n: int, runs: int) -> None:
    enc = get_encoding(ENCODING[fmt])
    convs = conversations(n, fmt)
    batch = [{"messages": m, "tools": t} for m, t in convs]
    texts = [enc.render_chat(m, format=fmt, tools=t) for m, t in convs]
    ids, _ = enc.encode_chat_batch(batch, format=fmt, threads=1)
    fns = {}
    if fmt in TEMPLATE:
        import chat_references as ref

        def render_and_encode():
            rendered = [ref.render_template(TEMPLATE[fmt], m, tools=t)[0] for m, t in convs]
            enc.encode_batch(rendered, threads=1, with_special=True)

        fns["jinja2 render + encode_batch"] = render_and_encode
    else:
        reference = harmony_reference()
        if reference is not None:
            h, harmony = reference
            fns["openai-harmony render_conversation_for_training"] = lambda: [
                harmony_render(h, harmony, m, t) for m, t in convs
            ]
    fns["encode_batch of the rendered texts"] = lambda: enc.encode_batch(texts, threads=1, with_special=True)
    fns["encode_chat_batch"] = lambda: enc.encode_chat_batch(batch, format=fmt, threads=1)
    fns["encode_chat_batch, mask=True"] = lambda: enc.encode_chat_batch(batch, format=fmt, threads=1, mask=True)
    best = fastest(fns, runs)
    chat = best["encode_chat_batch"]
    print(f"\n{fmt}: {n} conversations, {len(ids) / n:.0f} ids each on average (one thread, CPU seconds)")
    for name, seconds in best.items():
        print(f"  {name:52s} {seconds * 1000:9.1f} ms  {seconds / chat:6.2f}x encode_chat_batch")


def bench_long_message(fmt: str, mb: float, runs: int) -> None:
    enc = get_encoding(ENCODING[fmt])
    corpus = (corpus_dir() / "en.txt").read_text(encoding="utf-8")
    size = int(mb * 1_000_000)
    text = (corpus * (size // len(corpus) + 1))[:size]
    messages = [{"role": "user", "content": text}]
    best = fastest(
        {
            "encode_ordinary(text)": lambda: enc.encode_ordinary(text),
            "encode_chat([one message])": lambda: enc.encode_chat(messages, format=fmt),
            "count_chat([one message])": lambda: enc.count_chat(messages, format=fmt),
        },
        runs,
    )
    base = best["encode_ordinary(text)"]
    print(f"\n{fmt}: one message of {mb:g} MB (CPU seconds)")
    for name, seconds in best.items():
        print(f"  {name:52s} {seconds * 1000:9.1f} ms  {seconds / base:6.2f}x encode_ordinary")
    for name, fn in (("encode_chat", enc.encode_chat), ("count_chat", enc.count_chat)):
        tracemalloc.start()
        fn(messages, format=fmt)
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        print(f"  {name} peak Python memory (tracemalloc): {peak / 1e6:8.1f} MB")


def bench_corpus_job(fmt: str, n: int) -> None:
    """`tokenize --chat` on one worker from jsonl and from Parquet (list<struct>
    messages) against encode_chat_batch alone on the same conversations, in
    CPU seconds of the job's process and its worker."""
    import json
    import resource

    import pyarrow as pa
    import pyarrow.parquet as pq

    from fennimar.corpus import tokenize

    tok = get_encoding(ENCODING[fmt])
    convs = conversations(n, fmt)
    rows = [{"messages": m, **({"tools": t} if t else {})} for m, t in convs]
    batch = [m if t is None else {"messages": m, "tools": t} for m, t in convs]
    best = fastest({"encode_chat_batch": lambda: tok.encode_chat_batch(batch, threads=1, mask=True, format=fmt)}, 2)
    tokens = len(tok.encode_chat_batch(batch, threads=1, mask=True, format=fmt)[0])
    print(f"{fmt}: {n:,} conversations, {tokens:,} ids")
    print(f"  encode_chat_batch (mask)     {best['encode_chat_batch']:8.3f} s  {tokens / best['encode_chat_batch']:12,.0f} ids/s")
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        (root / "sft.jsonl").write_text("".join(json.dumps(r, ensure_ascii=False) + "\n" for r in rows))
        # Parquet keeps arguments as JSON text: a struct would add the other rows' keys as nulls.
        pq.write_table(pa.table({"messages": [[{**m, "tool_calls": [{"function": {
            "name": c["function"]["name"], "arguments": json.dumps(c["function"]["arguments"], ensure_ascii=False)}}
            for c in m.get("tool_calls", [])]} for m in r["messages"]] for r in rows],
            "tools": [json.dumps(r["tools"]) if "tools" in r else None for r in rows]}), root / "sft.parquet")
        for name in ("sft.jsonl", "sft.parquet"):
            before = [resource.getrusage(w) for w in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)]
            summary = tokenize([root / name], root / f"out-{name}", ENCODING[fmt], chat=fmt, workers=1,
                               progress=False)
            after = [resource.getrusage(w) for w in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)]
            cpu = sum(a.ru_utime + a.ru_stime - b.ru_utime - b.ru_stime for a, b in zip(after, before))
            size = (root / name).stat().st_size / 1e6
            print(f"  tokenize --chat {name:12s} {cpu:8.3f} s  {summary.tokens / cpu:12,.0f} ids/s "
                  f"({size:.1f} MB in, {cpu / best['encode_chat_batch']:.2f}x encode_chat_batch; wall {summary.seconds:.2f} s)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--conversations", type=int, default=10_000)
    parser.add_argument("--formats", default="qwen3,llama3,harmony")
    parser.add_argument("--message-mb", type=float, default=10)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--corpus-job", action="store_true",
                        help="only tokenize --chat (jsonl, Parquet) against encode_chat_batch")
    args = parser.parse_args()
    formats = args.formats.split(",")
    if args.corpus_job:
        for fmt in formats:
            bench_corpus_job(fmt, args.conversations)
        return
    for fmt in formats:
        bench_batch(fmt, args.conversations, args.runs)
    bench_long_message(formats[0], args.message_mb, args.runs)


if __name__ == "__main__":
    main()
