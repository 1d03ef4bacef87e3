"""Which encoding each model family uses.

A model name maps to an encoding when, lower-cased and without an
organisation prefix ("meta-llama/", "Qwen/", ...), it is one of these
prefixes or continues one with "-", "_", ":", "@" or a space: "gpt-4o"
covers "gpt-4o-mini" and "gpt-4o-2024-08-06", while "gpt-4" does not cover
"gpt-4o" or "gpt-4.1". The longest matching prefix wins.
"""

from __future__ import annotations


def _llama(versions: tuple[str, ...]) -> list[str]:
    return [stem + v for v in versions for stem in ("llama", "llama-", "meta-llama-")]


# (family as users write it, encoding, prefixes)
MODEL_FAMILIES: tuple[tuple[str, str, tuple[str, ...]], ...] = (
    ("GPT-3.5 and GPT-4", "cl100k_base", ("gpt-3.5-turbo", "gpt-35-turbo", "gpt-4")),
    ("GPT-4o, GPT-4.1, o1 and o3", "o200k_base", ("gpt-4o", "chatgpt-4o", "gpt-4.1", "o1", "o3")),
    ("gpt-oss", "o200k_harmony", ("gpt-oss",)),
    ("Llama 3.x", "llama3", tuple(_llama(("3", "3.1", "3.2", "3.3")))),
    ("Llama 4", "llama4", tuple(_llama(("4",)))),
    ("Qwen2.5 and Qwen3", "qwen3", ("qwen2.5", "qwen-2.5", "qwen3", "qwen-3")),
    ("Mistral NeMo", "tekken_nemo", ("mistral-nemo", "open-mistral-nemo")),
)

# prefix -> encoding
MODEL_PREFIXES: dict[str, str] = {p: enc for _, enc, prefixes in MODEL_FAMILIES for p in prefixes}

# Encodings a model may need that are not built in: they must be imported
# into the data directory first.
IMPORTED_ENCODINGS = {"tekken_nemo": "Mistral NeMo's tekken tokenizer (tekken.json or tokenizer.json)"}
