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

Texts may be string, large_string or string_view arrays, binary arrays of
the same three kinds (encoded as bytes, like `encode(bytes)`), or
dictionary-encoded arrays of any of them.
"""

from __future__ import annotations

import numpy as np

from _fennimar import Tokenizer

from .extras import require

pa = require("pyarrow", "the Arrow adapter")

_INT32_MAX = 2**31 - 1
TOKENS_COLUMN = "input_ids"
_STRING_TYPES = (pa.types.is_string, pa.types.is_large_string, pa.types.is_string_view)
_BINARY_TYPES = (pa.types.is_binary, pa.types.is_large_binary, pa.types.is_binary_view)


def is_text_type(data_type: pa.DataType) -> bool:
    """Whether an array of `data_type` holds texts (strings, bytes, or a dictionary of either)."""
    if pa.types.is_dictionary(data_type):
        data_type = data_type.value_type
    return any(test(data_type) for test in (*_STRING_TYPES, *_BINARY_TYPES))


def undictionary(array: pa.Array | pa.ChunkedArray) -> pa.Array | pa.ChunkedArray:
    """A dictionary-encoded array as a plain array of its values; any other array as it is."""
    if pa.types.is_dictionary(array.type):
        return array.cast(array.type.value_type)
    return array


def text_values(array: pa.Array) -> tuple[list[str | bytes | None], list[tuple[int, int]]]:
    """The texts of a text array as Python values, and the rows holding invalid UTF-8.

    Strings come back as str, binary values as bytes; nulls and rows of
    invalid UTF-8 as None. Each invalid row is listed with the offset of its
    first bad byte.
    """
    array = undictionary(array)
    try:
        return array.to_pylist(), []
    except UnicodeDecodeError:
        pass
    values: list[str | bytes | None] = []
    invalid = []
    for row, raw in enumerate(array.cast(pa.large_binary()).to_pylist()):
        try:
            values.append(None if raw is None else raw.decode("utf-8"))
        except UnicodeDecodeError as exc:
            values.append(None)
            invalid.append((row, exc.start))
    return values, invalid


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
    """The token ids of every text of `array` as a list<uint32> array (nulls stay null).

    Raises TypeError for an array that holds no texts (or is no Arrow array)
    and ValueError, naming the row, for a string holding invalid UTF-8.
    """
    if not isinstance(array, (pa.Array, pa.ChunkedArray)):
        raise TypeError(f"fennimar: expected a pyarrow Array or ChunkedArray of strings, got {type(array).__name__} "
                        f"(pyarrow.array(values) makes one)")
    if not is_text_type(array.type):
        raise TypeError(f"fennimar: expected an array of strings, got {array.type}")
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"fennimar: threads must be an int, not {type(threads).__name__}")
    if threads < 0:
        raise ValueError(f"fennimar: threads must be >= 0, not {threads}")
    array = undictionary(array)
    if isinstance(array, pa.ChunkedArray):
        array = array.combine_chunks() if array.num_chunks != 1 else array.chunk(0)
    tok = _tokenizer(encoding)
    texts, invalid = text_values(array)
    if invalid:
        row, byte = invalid[0]
        raise ValueError(f"fennimar: row {row} of the array is not valid UTF-8 (at byte {byte})")
    nulls = array.null_count
    if nulls:
        empty = b"" if any(test(array.type) for test in _BINARY_TYPES) else ""
        texts = [empty if t is None else t for t in texts]
    tokens, offsets = tok.encode_batch(texts, threads=threads, with_special=with_special)
    mask = array.is_null().to_numpy(zero_copy_only=False) if nulls else None
    return list_array(tokens, offsets, mask)


def encode_table(
    encoding: Tokenizer | str,
    table: pa.Table | pa.RecordBatch,
    column: str = "text",
    output: str = TOKENS_COLUMN,
    *,
    threads: int = 0,
    with_special: bool = False,
) -> pa.Table:
    """`table` with a column `output` holding the token ids of the strings in `column`.

    Raises ValueError when `table` already has a column named `output`.
    """
    if isinstance(table, pa.RecordBatch):
        table = pa.Table.from_batches([table])
    if output in table.column_names:
        raise ValueError(f'fennimar: the table already has a column "{output}"; give encode_table another output name')
    ids = encode_arrow(encoding, table.column(column), threads=threads, with_special=with_special)
    return table.append_column(output, ids)
