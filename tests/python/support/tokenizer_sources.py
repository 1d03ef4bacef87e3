"""Small tokenizer source files in each format the importer reads: a rank file, a Hugging Face
tokenizer.json and a Mistral tekken json, over 256 byte tokens and four merged ones."""

from __future__ import annotations

import base64

from fennimar.sources import patterns, tokenizer_json

QWEN_REAL = patterns.KNOWN_PATTERNS["qwen"][1]
TEKKEN = patterns.KNOWN_PATTERNS["tekken"][0]

BYTES = [bytes([b]) for b in range(256)]
EXTRA = [b"ab", b" a", b"abc", b" ab"]  # ranks 256..259, each built by a merge of lower ranks
TOKENS = BYTES + EXTRA


def unicode_of(token: bytes) -> str:
    inverse = {b: c for c, b in tokenizer_json.byte_level_alphabet().items()}
    return "".join(inverse[b] for b in token)


def rank_file(tokens=TOKENS, order=None) -> bytes:
    order = order if order is not None else range(len(tokens))
    return b"".join(base64.b64encode(tokens[r]) + b" %d\n" % r for r in order)


def hf_doc(offset=3, pattern=QWEN_REAL, normalizer=None, merges=None, tokens=TOKENS, added=None) -> dict:
    added = added if added is not None else [{"id": i, "content": f"<S{i}>", "special": True} for i in range(offset)]
    vocab = {unicode_of(t): offset + r for r, t in enumerate(tokens)}
    for a in added:
        vocab[a["content"]] = a["id"]
    if merges is None:
        merges = [" ".join(map(unicode_of, m)) for m in ((b"a", b"b"), (b" ", b"a"), (b"ab", b"c"), (b" a", b"b"))]
    return {
        "version": "1.0",
        "added_tokens": added,
        "normalizer": normalizer,
        "pre_tokenizer": {
            "type": "Sequence",
            "pretokenizers": [
                {"type": "Split", "pattern": {"Regex": pattern}, "behavior": "Isolated", "invert": False},
                {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False},
            ],
        },
        "decoder": {"type": "ByteLevel"},
        "model": {"type": "BPE", "byte_fallback": False, "vocab": vocab, "merges": merges},
    }


def tekken_doc(pattern=TEKKEN, n_special=5, vocab_size=None, tokens=TOKENS, specials=True) -> dict:
    doc = {
        "config": {
            "pattern": pattern,
            "num_vocab_tokens": len(tokens),
            "default_vocab_size": vocab_size if vocab_size is not None else len(tokens) + n_special,
            "default_num_special_tokens": n_special,
            "version": "v7",
        },
        "vocab": [{"rank": r, "token_bytes": base64.b64encode(t).decode(), "token_str": None} for r, t in enumerate(tokens)],
    }
    if specials:
        doc["special_tokens"] = [{"rank": i, "token_str": f"<T{i}>", "is_control": True} for i in range(n_special)]
    return doc


