"""The error a corpus job stops with."""

from __future__ import annotations


class CorpusError(RuntimeError):
    """Bad input, an unusable output directory or a failed write.

    The message names the file and, for a bad document, its line (jsonl) or
    row (Parquet). Finished shards are kept; no half-written shard is left
    under a final name.
    """
