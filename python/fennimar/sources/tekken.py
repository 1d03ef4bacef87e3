"""Mistral tekken json files: base64 tokens by rank, a config and special tokens.

The special tokens take the ids below the base vocabulary, so the base ids
start at the number of special tokens.
"""

from __future__ import annotations

import base64
import binascii

from .common import check_count, contiguous, is_id, refuse, show_json, utf8_of


def read_tekken(doc: dict, source: object) -> tuple[list[bytes], list[tuple[bytes, int]], str | None, int | None]:
    """(tokens, specials, pattern, id_offset) of a Mistral tekken json."""
    config = doc.get("config")
    if config is None:
        config = {}
    if not isinstance(config, dict):
        raise refuse(source, f"the tekken config is {show_json(config)}, not an object")
    entries = doc.get("vocab")
    if not isinstance(entries, list) or not entries:
        raise refuse(source, "the tekken file has no vocab list")
    n_special = config.get("default_num_special_tokens")
    vocab_size = config.get("default_vocab_size")
    for key, value in (("default_num_special_tokens", n_special), ("default_vocab_size", vocab_size)):
        if value is not None and not is_id(value):
            raise refuse(source, f"the tekken config's {key} is {show_json(value)}, not an integer in 0..2^32-1")
    pattern = config.get("pattern")
    if pattern is not None and not isinstance(pattern, str):
        raise refuse(source, f"the tekken config's pattern is {show_json(pattern)}, not a string")
    keep = None
    if vocab_size is not None and n_special is not None:
        # The file may list more ranks than the model uses: the model's
        # vocabulary is the first default_vocab_size - specials ranks.
        keep = vocab_size - n_special
        if keep <= 0:
            raise refuse(source, f"default_vocab_size {vocab_size} leaves no room beside {n_special} special tokens")
    check_count(min(len(entries), keep or len(entries)), source)
    by_rank: dict[int, bytes] = {}
    for entry in entries:
        rank = entry.get("rank") if isinstance(entry, dict) else None
        token_b64 = entry.get("token_bytes") if isinstance(entry, dict) else None
        try:
            if not is_id(rank) or not isinstance(token_b64, str):
                raise ValueError
            token = base64.b64decode(token_b64, validate=True)
        except (ValueError, binascii.Error):
            raise refuse(source, f"bad vocab entry {show_json(entry)}: needs an integer 'rank' and base64 'token_bytes'") from None
        if rank in by_rank:
            raise refuse(source, f"rank {rank} appears twice")
        if keep is None or rank < keep:
            by_rank[rank] = token
    tokens = contiguous(by_rank, 0, source, "rank")
    listed = doc.get("special_tokens") or []
    if not isinstance(listed, list):
        raise refuse(source, f"special_tokens is {show_json(listed)}, not a list")
    specials = []
    for entry in listed:
        text = entry.get("token_str") if isinstance(entry, dict) else None
        rank = entry.get("rank") if isinstance(entry, dict) else None
        if not isinstance(text, str) or not text or not is_id(rank):
            raise refuse(
                source,
                f"bad special token entry {show_json(entry)}: needs a non-empty string 'token_str' and an integer 'rank'",
            )
        specials.append((utf8_of(text), rank))
    return tokens, specials, pattern, n_special
