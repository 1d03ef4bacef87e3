"""The special tokens of the built-in encodings, as (text, absolute id) pairs.

The sources of cl100k, o200k and llama3 do not list them the way the module
needs them (or list outdated names), so fetch writes these lists into the
".special" files instead.
"""

from __future__ import annotations


def cl100k_specials() -> list[tuple[str, int]]:
    return [
        ("<|endoftext|>", 100257),
        ("<|fim_prefix|>", 100258),
        ("<|fim_middle|>", 100259),
        ("<|fim_suffix|>", 100260),
        ("<|endofprompt|>", 100276),
    ]


def r50k_specials() -> list[tuple[str, int]]:
    return [("<|endoftext|>", 50256)]


def o200k_specials() -> list[tuple[str, int]]:
    return [("<|endoftext|>", 199999), ("<|endofprompt|>", 200018)]


def o200k_harmony_specials() -> list[tuple[str, int]]:
    named = {
        199998: "<|startoftext|>",
        199999: "<|endoftext|>",
        200002: "<|return|>",
        200003: "<|constrain|>",
        200005: "<|channel|>",
        200006: "<|start|>",
        200007: "<|end|>",
        200008: "<|message|>",
        200012: "<|call|>",
        200018: "<|endofprompt|>",
    }
    out = [(named[i], i) for i in (199998, 199999)]
    # Every id of the special range that has no name of its own is reserved.
    out += [(named.get(i, f"<|reserved_{i}|>"), i) for i in range(200000, 201088)]
    return out


def llama3_specials() -> list[tuple[str, int]]:
    # Meta's current names: the package's tokenizer.json still carries the
    # first release's reserved names for 128004..128011.
    named = [
        "<|begin_of_text|>",
        "<|end_of_text|>",
        "<|reserved_special_token_0|>",
        "<|reserved_special_token_1|>",
        "<|finetune_right_pad_id|>",
        "<|step_id|>",
        "<|start_header_id|>",
        "<|end_header_id|>",
        "<|eom_id|>",
        "<|eot_id|>",
        "<|python_tag|>",
        "<|image|>",
    ]
    out = [(text, 128000 + i) for i, text in enumerate(named)]
    out += [(f"<|reserved_special_token_{k}|>", 128012 + k - 2) for k in range(2, 246)]
    return out
