"""Token ids as Arrow arrays, for the data tools that speak Arrow.

`encode_arrow` turns a pyarrow string array into a list<uint32> array: the
texts go to `Tokenizer.encode_batch` in one call and its flat token array and
document offsets become the list array's values and offsets, with no Python
object per token. `encode_table` adds such a column to a table, the shape
Hugging Face `datasets.map(batched=True)` (with the "arrow" format) and Ray
Data `map_batches(batch_format="pyarrow")` pass around:

    >>> ds = ds.with_format("arrow").map(
    ...     lambda t: fennimar.arrow.encode_table("cl100k_base", t), batched=True)
    >>> ds = ds.map_batches(
    ...     lambda t: fennimar.arrow.encode_table("cl100k_base", t), batch_format="pyarrow")

An encoding may be given by name, so that a function shipped to worker
processes carries only the name; each process opens the tokenizer once.
"""

from __future__ import annotations

import numpy as np

from _fennimar import Tokenizer

from .extras import require

pa = require("pyarrow", "the Arrow adapter")

_INT32_MAX = 2**31 - 1


def list_array(tokens: np.ndarray, offsets: np.ndarray, mask: np.ndarray | None = None) -> pa.Array:
    """A list<uint32> array over `tokens` (row i is tokens[offsets[i]:offsets[i + 1]]).

    The tokens are shared with the numpy array, not copied. More than 2**31 - 1
    tokens need 64-bit offsets and give a large_list<uint32> array instead.
    """
    values = pa.array(np.ascontiguousarray(tokens, dtype=np.uint32), type=pa.uint32())
    mask_array = None if mask is None else pa.array(mask, type=pa.bool_())
    if len(tokens) <= _INT32_MAX:
        return pa.ListArray.from_arrays(pa.array(offsets.astype(np.int32)), values, mask=mask_array)
    return pa.LargeListArray.from_arrays(pa.array(offsets.astype(np.int64)), values, mask=mask_array)


def _tokenizer(encoding: Tokenizer | str) -> Tokenizer:
    if isinstance(encoding, Tokenizer):
        return encoding
    from .registry import get_encoding

    return get_encoding(encoding)


def encode_arrow(
    encoding: Tokenizer | str,
    array: pa.Array | pa.ChunkedArray,
    *,
    threads: int = 0,
    with_special: bool = False,
) -> pa.Array:
    """The token ids of every string of `array` as a list<uint32> array (nulls stay null)."""
    if isinstance(array, pa.ChunkedArray):
        array = array.combine_chunks() if array.num_chunks != 1 else array.chunk(0)
    if not (pa.types.is_string(array.type) or pa.types.is_large_string(array.type)
            or pa.types.is_string_view(array.type)):
        raise TypeError(f"fennimar: expected an array of strings, got {array.type}")
    tok = _tokenizer(encoding)
    nulls = array.null_count
    texts = array.fill_null("").to_pylist() if nulls else array.to_pylist()
    tokens, offsets = tok.encode_batch(texts, threads=threads, with_special=with_special)
    mask = array.is_null().to_numpy(zero_copy_only=False) if nulls else None
    return list_array(tokens, offsets, mask)


def encode_table(
    encoding: Tokenizer | str,
    table: pa.Table | pa.RecordBatch,
    column: str = "text",
    output: str = "input_ids",
    *,
    threads: int = 0,
    with_special: bool = False,
) -> pa.Table:
    """`table` with a column `output` holding the token ids of the strings in `column`."""
    if isinstance(table, pa.RecordBatch):
        table = pa.Table.from_batches([table])
    ids = encode_arrow(encoding, table.column(column), threads=threads, with_special=with_special)
    return table.append_column(output, ids)
