"""Rank files: lines "base64-token rank" (the ".tiktoken" format).

A rank file carries no pre-tokenization rule and no special tokens: the
importer's caller names the scanner (or gives the pattern) and the specials.
"""

from __future__ import annotations

import base64
import binascii
import re

from .common import check_count, contiguous, refuse, show

_LINE = re.compile(rb"([^\r\n]*)(?:\r\n|\r|\n|\Z)")


def read_rank_file(data: bytes, source: object = "rank file") -> list[bytes]:
    """Tokens in rank order from lines "base64-token rank"; blank lines are skipped."""
    by_rank: dict[int, bytes] = {}
    line_of: dict[int, int] = {}
    # Line by line, without a list of all lines: an oversized file is refused
    # at its first token too many.
    for lineno, match in enumerate(_LINE.finditer(data), 1):
        line = match.group(1)
        fields = line.split()
        if not fields:
            continue
        check_count(len(by_rank) + 1, source)
        if len(fields) != 2 or not fields[1].isdigit():
            raise refuse(source, f"line {lineno} is not 'base64-token rank': {show(line)}")
        try:
            token = base64.b64decode(fields[0], validate=True)
        except (binascii.Error, ValueError):
            raise refuse(source, f"line {lineno}: bad base64 token {show(fields[0])}") from None
        rank = int(fields[1])
        if rank in by_rank:
            raise refuse(source, f"rank {rank} appears twice (lines {line_of[rank]} and {lineno})")
        by_rank[rank] = token
        line_of[rank] = lineno
    if not by_rank:
        raise refuse(source, "no 'base64-token rank' lines found")
    return contiguous(by_rank, 0, source, "rank")
