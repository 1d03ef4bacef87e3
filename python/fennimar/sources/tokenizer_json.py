"""Hugging Face tokenizer.json files with a byte-level BPE model.

Tokens are spelled in the byte-level alphabet (one character per byte); the
pre-tokenizer's Split pattern names the scanner, the normalizer says whether
to normalize to NFC, and the added tokens become the special tokens.
"""

from __future__ import annotations

import json

from .common import check_count, contiguous, is_id, refuse, show_json, utf8_of
from .merges import check_merges


def byte_level_alphabet() -> dict[str, int]:
    """Character to byte for byte-level BPE token strings.

    The printable Latin-1 characters "!".."~", "¡".."¬" and "®".."ÿ" stand for
    their own byte; the other 68 bytes (controls, space, DEL, the C1 range,
    no-break space and soft hyphen) are shifted to U+0100 upward, in byte order.
    """
    printable = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    table = {chr(b): b for b in printable}
    shifted = 0
    for b in range(256):
        if b not in printable:
            table[chr(0x100 + shifted)] = b
            shifted += 1
    return table


_ALPHABET = byte_level_alphabet()


def _bytes_of(token: str, token_id: int, source: object) -> bytes:
    try:
        return bytes(_ALPHABET[c] for c in token)
    except KeyError as exc:
        ch = exc.args[0]
        raise refuse(
            source,
            f"not a byte-level vocabulary: token {token!r} (id {token_id}) holds U+{ord(ch):04X}, "
            "which is outside the byte-level alphabet",
        ) from None


def _find_pre_tokenizers(node: object) -> list[dict]:
    if not isinstance(node, dict):
        return []
    if node.get("type") == "Sequence":
        out: list[dict] = []
        children = node.get("pretokenizers")
        for child in children if isinstance(children, list) else []:
            out += _find_pre_tokenizers(child)
        return out
    return [node]


def _hf_nfc(normalizer: object, source: object) -> bool:
    if normalizer is None:
        return False
    if isinstance(normalizer, dict):
        kind = normalizer.get("type")
        if kind == "NFC":
            return True
        if kind == "Sequence":
            parts = normalizer.get("normalizers") or []
            if all(isinstance(p, dict) and p.get("type") == "NFC" for p in parts):
                return bool(parts)
    raise refuse(source, f"unsupported normalizer {json.dumps(normalizer)[:200]} (only none or NFC)")


def read_hf_tokenizer(doc: dict, source: object) -> tuple[list[bytes], list[tuple[bytes, int]], str | None, bool, int]:
    """(tokens, specials, pattern, nfc, id_offset) of a tokenizer.json."""
    model = doc.get("model")
    if not isinstance(model, dict) or model.get("type") != "BPE":
        kind = model.get("type") if isinstance(model, dict) else None
        raise refuse(source, f"the model is {kind!r}, not a byte-level BPE model")
    if model.get("byte_fallback"):
        raise refuse(source, "the BPE model uses byte fallback; only byte-level BPE is supported")
    for key in ("continuing_subword_prefix", "end_of_word_suffix"):
        if model.get(key):
            raise refuse(source, f"the BPE model uses {key} {model[key]!r}; only plain byte-level BPE is supported")

    pre = _find_pre_tokenizers(doc.get("pre_tokenizer"))
    byte_level = [p for p in pre if p.get("type") == "ByteLevel"]
    splits = [p for p in pre if p.get("type") == "Split"]
    others = [p.get("type") for p in pre if p.get("type") not in ("ByteLevel", "Split")]
    if not byte_level:
        raise refuse(source, "no ByteLevel pre-tokenizer: not a byte-level BPE tokenizer")
    if others:
        raise refuse(source, f"unsupported pre-tokenizer(s): {', '.join(map(str, others))}")
    if any(p.get("add_prefix_space") for p in byte_level):
        raise refuse(source, "the ByteLevel pre-tokenizer adds a prefix space, which no scanner does")
    if len(splits) != 1 or any(p.get("use_regex", True) for p in byte_level):
        what = "the ByteLevel pre-tokenizer's own pattern" if not splits else f"{len(splits)} Split pre-tokenizers"
        raise refuse(source, f"unknown pre-tokenization ({what}); exactly one Split with a known pattern is supported")
    split = splits[0]
    pattern_node = split.get("pattern")
    pattern = pattern_node.get("Regex") if isinstance(pattern_node, dict) else None
    if not isinstance(pattern, str) or split.get("behavior") != "Isolated" or split.get("invert"):
        raise refuse(source, f"unsupported Split pre-tokenizer {json.dumps(split)[:200]}")

    nfc = _hf_nfc(doc.get("normalizer"), source)

    vocab = model.get("vocab")
    if not isinstance(vocab, dict) or not vocab:
        raise refuse(source, "the BPE model has no vocabulary")
    added = _added_tokens(doc.get("added_tokens"), source)
    added_ids = {token_id for _, token_id in added}
    check_count(len(vocab) - len(added_ids), source)
    by_id: dict[int, bytes] = {}
    text_of_id: dict[int, str] = {}
    for text, token_id in vocab.items():
        if not is_id(token_id):
            raise refuse(source, f"token {text!r} has id {show_json(token_id)}, not an integer in 0..2^32-1")
        if token_id in added_ids:
            continue
        if token_id in by_id:
            raise refuse(source, f"id {token_id} belongs to two tokens, {text_of_id[token_id]!r} and {text!r}")
        by_id[token_id] = _bytes_of(text, token_id, source)
        text_of_id[token_id] = text
    if not by_id:
        raise refuse(source, "the vocabulary holds only added tokens")
    id_offset = min(by_id)
    tokens = contiguous(by_id, id_offset, source, "id")
    merges = model.get("merges") or []
    if not isinstance(merges, list):
        raise refuse(source, f"the BPE model's merges are {show_json(merges)}, not a list")
    check_merges(merges, vocab, [text_of_id[i] for i in sorted(text_of_id)], source)

    specials = [(utf8_of(text), token_id) for text, token_id in sorted(added, key=lambda a: a[1])]
    return tokens, specials, pattern, nfc, id_offset


def _added_tokens(added: object, source: object) -> list[tuple[str, int]]:
    """(content, id) of a tokenizer.json's added tokens, each checked for its types."""
    if added is None:
        return []
    if not isinstance(added, list):
        raise refuse(source, f"added_tokens is {show_json(added)}, not a list")
    out = []
    for entry in added:
        content = entry.get("content") if isinstance(entry, dict) else None
        token_id = entry.get("id") if isinstance(entry, dict) else None
        if not isinstance(content, str) or not content or not is_id(token_id):
            raise refuse(
                source,
                f"bad added token {show_json(entry)}: an added token needs a non-empty string "
                "'content' and an integer 'id'",
            )
        out.append((content, token_id))
    return out
