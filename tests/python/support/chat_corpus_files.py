"""SFT sets of conversations for the corpus job's chat tests: seeded random
conversations (tools, tool calls, reasoning, text parts), written as jsonl or
Parquet, and what a job should write for them, from encode_chat itself."""

from __future__ import annotations

import json
import random

WEATHER = {"type": "function", "function": {
    "name": "get_weather", "description": "The weather in a city.",
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}
WORDS = ["alpha", "beta", "δέλτα", "東京", "  ", "\n", "123", "x'y", "<|im_end|>", "🙂"]


def _text(rng: random.Random, most: int = 40) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, most)))


def conversation(rng: random.Random, number: int, reasoning: bool = True) -> dict:
    """A row {"id", "messages"[, "tools"]}: one user turn or several, the assistant
    answering, calling a tool now and then, and reasoning (with `reasoning`)."""
    messages = [{"role": "system", "content": _text(rng, 8)}] if rng.random() < 0.4 else []
    row: dict = {"id": number}
    for _ in range(rng.randint(1, 3)):
        content = _text(rng)
        if rng.random() < 0.2:
            content = [{"type": "text", "text": content}, {"type": "text", "text": " " + _text(rng, 5)}]
        messages.append({"role": "user", "content": content})
        if rng.random() < 0.3:
            row["tools"] = [WEATHER]
            arguments = {"city": _text(rng, 2)}
            messages.append({"role": "assistant", "content": None, "tool_calls": [
                {"id": "c1", "type": "function", "function": {
                    "name": "get_weather", "arguments": json.dumps(arguments) if rng.random() < 0.5 else arguments}}]})
            messages.append({"role": "tool", "tool_call_id": "c1", "content": _text(rng, 6)})
        answer = {"role": "assistant", "content": _text(rng)}
        if reasoning and rng.random() < 0.4:
            answer["reasoning_content"] = _text(rng, 10)
        messages.append(answer)
    row["messages"] = messages
    return row


def sft_rows(count: int, seed: int = 3, reasoning: bool = True) -> list[dict]:
    rng = random.Random(seed)
    return [conversation(rng, i, reasoning) for i in range(count)]


def write_sft_parquet(path, rows: list[dict], as_json: bool = False):
    """The rows as Parquet: messages a list<struct> column (the arguments, tools
    as JSON text, as Parquet SFT sets keep them: written as the templates write
    a dict, so that the ids stay those of the rows), or JSON text with `as_json`."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    def arguments_as_text(message: dict) -> dict:
        calls = [{**c, "function": {**c["function"], "arguments": c["function"]["arguments"]
                                    if isinstance(c["function"]["arguments"], str)
                                    else json.dumps(c["function"]["arguments"], ensure_ascii=False)}}
                 for c in message.get("tool_calls") or []]
        content = message.get("content")
        if isinstance(content, list):  # one type per column: text parts joined, as the renderer joins them
            content = "".join(part["text"] for part in content)
        return {**message, "content": content, **({"tool_calls": calls} if calls else {})}

    messages = [[arguments_as_text(m) for m in r["messages"]] for r in rows]
    table = pa.table({
        "id": [r["id"] for r in rows],
        "messages": [json.dumps(m) for m in messages] if as_json else messages,
        "tools": [json.dumps(r["tools"]) if "tools" in r else None for r in rows],
    })
    pq.write_table(table, path, row_group_size=max(1, len(rows) // 3))
    return path


def expected(tok, rows: list[dict], **settings) -> dict[int, tuple[list[int], list[int]]]:
    """{id: (ids, mask)} of each row, by encode_chat one conversation at a time."""
    out = {}
    for r in rows:
        ids, mask = tok.encode_chat(r["messages"], tools=r.get("tools"), mask=True, **settings)
        out[r["id"]] = (ids, mask.tolist())
    return out
