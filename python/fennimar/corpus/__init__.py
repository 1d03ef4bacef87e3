"""Tokenizing a corpus: `fennimar.corpus.tokenize(inputs, output, encoding)` and
the command `fennimar tokenize`.

    >>> from fennimar.corpus import tokenize
    >>> summary = tokenize(["data/*.jsonl.zst"], "tokens/", "llama3", append_eos=True)
    >>> summary.tokens
"""

from __future__ import annotations

from .errors import CorpusError
from .job import Summary, tokenize

__all__ = ["CorpusError", "Summary", "tokenize"]
