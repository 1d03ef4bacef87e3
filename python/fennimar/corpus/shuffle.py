"""The deterministic shuffle of an output shard's documents (`--shuffle SEED`).

The order depends only on the seed, the shard's name and its documents, so
the same job gives the same bytes whatever the engine, the number of workers
or how often it was resumed.
"""

from __future__ import annotations

import hashlib

import numpy as np

from ..extras import corpus_module


def permutation(seed: int, shard_name: str, documents: int) -> np.ndarray:
    """A permutation of range(documents) drawn from `seed` and the shard's name."""
    name_key = int.from_bytes(hashlib.sha256(shard_name.encode()).digest()[:8], "little")
    return np.random.Generator(np.random.PCG64([seed, name_key])).permutation(documents)


def take_documents(tokens: np.ndarray, offsets: np.ndarray, order: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The documents of (tokens, offsets) in the order of the indices `order`."""
    lengths = np.diff(offsets)[order]
    new_offsets = np.zeros(len(order) + 1, dtype=np.int64)
    np.cumsum(lengths, out=new_offsets[1:])
    # Each output token's index in `tokens`: its document's old start plus its place in the document.
    index = np.arange(int(new_offsets[-1]), dtype=np.int64)
    index += np.repeat(offsets[:-1][order].astype(np.int64) - new_offsets[:-1], lengths)
    return tokens[index], new_offsets


def take_values(values, order: np.ndarray):
    """A kept column (a list, or an Arrow array) in the order of `order`."""
    if isinstance(values, list):
        return [values[i] for i in order]
    return values.take(order)


def concat_values(chunks: list):
    """Chunks of a kept column as one list or Arrow array."""
    if not chunks or isinstance(chunks[0], list):
        return [value for chunk in chunks for value in chunk]
    pa = corpus_module("pyarrow")

    return pa.concat_arrays(chunks)
