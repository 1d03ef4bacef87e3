"""Token ids as Arrow arrays, for the data tools that speak Arrow.

`Tokenizer.encode_arrow` reads a text column in place from anything that
speaks the Arrow PyCapsule interface (pyarrow arrays, chunked arrays, tables
and record batches, Polars Series and DataFrames, DuckDB relations,
nanoarrow...) and gives back its ids as an Arrow list<uint32> array that those
libraries import without a copy; no Python object is made per document. This
module wraps it for pyarrow users, and the one-liners below are tested
against the real libraries (`enc = fennimar.get_encoding("cl100k_base")`):

Hugging Face datasets, `map(batched=True)` with the arrow format:

    >>> ds = ds.with_format("arrow").map(
    ...     lambda t: fennimar.arrow.encode_table("cl100k_base", t), batched=True)

Ray Data:

    >>> ds = ds.map_batches(
    ...     lambda t: fennimar.arrow.encode_table("cl100k_base", t), batch_format="pyarrow")

Polars, on a column:

    >>> df = df.with_columns(input_ids=pl.col("text").map_batches(
    ...     lambda s: pl.Series(enc.encode_arrow(s)), return_dtype=pl.List(pl.UInt32)))

DuckDB, an Arrow function returning UINTEGER[]:

    >>> con.create_function("tokens", lambda texts: pa.array(enc.encode_arrow(texts)),
    ...                     ["VARCHAR"], "UINTEGER[]", type="arrow")

litdata's `optimize`, one numpy array per document with the end-of-text id:

    >>> optimize(fn=lambda path: fennimar.arrow.token_documents(
    ...     "cl100k_base", pq.ParquetFile(path).iter_batches(columns=["text"])), inputs=paths, ...)

An encoding may be given by name, so that a function shipped to worker
processes carries only the name; each process opens the tokenizer once.

Texts may be string, large_string or string_view arrays, binary arrays of
the same three kinds (encoded as bytes, like `encode(bytes)`), or
dictionary-encoded arrays of any of them.
"""

from __future__ import annotations

from collections.abc import Iterator

import numpy as np

from _fennimar import Tokenizer

from .arrow_text_types import is_text_type  # noqa: F401 - the corpus job's readers ask it here too
from .extras import require
from .shown import quoted

pa = require("pyarrow", "the Arrow adapter")

_INT32_MAX = 2**31 - 1
TOKENS_COLUMN = "input_ids"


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


def list_array(tokens: np.ndarray, offsets: np.ndarray, mask: np.ndarray | None = None,
               value_type: type[np.generic] = np.uint32) -> pa.Array:
    """A list<uint32> array over `tokens` (row i is tokens[offsets[i]:offsets[i + 1]];
    row i null where `mask[i]`), or a list of another `value_type` (uint8 for
    assistant masks).

    The tokens are shared with the numpy array, not copied. More than 2**31 - 1
    tokens need 64-bit offsets and give a large_list<uint32> array instead.
    """
    values = pa.array(np.ascontiguousarray(tokens, dtype=value_type), type=pa.from_numpy_dtype(value_type))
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
    array,
    *,
    column: str | None = None,
    threads: int = 0,
    with_special: bool = False,
    id_type: str = "uint32",
) -> pa.Array:
    """The token ids of every text of `array` as a list<uint32> array (nulls stay null).

    `array` is any Arrow data with texts (see the module's description); a
    table's texts are its `column`. Raises TypeError for data that holds no
    texts and ValueError, naming the row, for a string holding invalid UTF-8.
    """
    return pa.array(_tokenizer(encoding).encode_arrow(
        array, column=column, threads=threads, with_special=with_special, id_type=id_type))


def count_arrow(encoding: Tokenizer | str, array, *, column: str | None = None, limit: int | None = None,
                threads: int = 0) -> np.ndarray:
    """The number of ids of every text of `array` (numpy int64, 0 for a null), building no ids."""
    return _tokenizer(encoding).count_arrow(array, column=column, limit=limit, threads=threads)


def token_documents(
    encoding: Tokenizer | str,
    batches,
    *,
    column: str | None = None,
    eos: bool = True,
    threads: int = 0,
) -> Iterator[np.ndarray]:
    """One uint32 numpy array of ids per document, with the end-of-text id appended.

    `batches` is Arrow data with texts or an iterable of such (record batches
    from `ParquetFile.iter_batches`, say), or an iterable of str; each batch
    is encoded in one call. Null rows are skipped. This is the shape
    litdata's `optimize(fn=...)` stores as token chunks.
    """
    tok = _tokenizer(encoding)
    end = np.array([tok.eot_token], dtype=np.uint32) if eos else np.empty(0, dtype=np.uint32)
    if hasattr(batches, "__arrow_c_array__") or hasattr(batches, "__arrow_c_stream__"):
        batches = [batches]
    pending: list[str | bytes] = []

    def documents(lists) -> Iterator[np.ndarray]:
        tokens, offsets = lists.tokens, lists.offsets
        valid = pa.array(lists).is_valid().to_numpy(zero_copy_only=False) if lists.null_count else None
        for i in range(len(lists)):
            if valid is None or valid[i]:
                yield np.concatenate((tokens[offsets[i]:offsets[i + 1]], end))

    for batch in batches:
        if isinstance(batch, (str, bytes)):
            pending.append(batch)
            if len(pending) >= 1024:
                yield from documents(tok.encode_arrow(pa.array(pending), threads=threads))
                pending = []
            continue
        if pending:
            yield from documents(tok.encode_arrow(pa.array(pending), threads=threads))
            pending = []
        yield from documents(tok.encode_arrow(batch, column=column, threads=threads))
    if pending:
        yield from documents(tok.encode_arrow(pa.array(pending), threads=threads))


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
        raise ValueError(f"fennimar: the table already has a column {quoted(output)}; give encode_table another output name")
    ids = encode_arrow(encoding, table, column=column, threads=threads, with_special=with_special)
    return table.append_column(output, ids)


def encode_chat_arrow(
    encoding: Tokenizer | str,
    conversations,
    *,
    column: str | None = None,
    tools_column: str | None = None,
    tools=None,
    format: str | None = None,  # noqa: A002 - encode_chat's name
    add_generation_prompt: bool = False,
    threads: int = 0,
    **options,
) -> tuple[pa.Array, pa.Array]:
    """The ids (list<uint32>) and assistant masks (list<uint8>) of a column of
    conversations, as `encode_chat(..., mask=True)` gives them row by row.

    `conversations` is Arrow data whose values are lists of message structs
    (as Parquet SFT sets hold them) or JSON text of such lists; a table's are
    its `column`, and `tools_column` names the per-row tools (lists, or JSON
    text; a null row has none; `tools` is the tools of every row that has
    none of its own). Format options are keywords, as for `encode_chat`. A
    null row stays null in both arrays; a bad one is a ValueError or
    TypeError naming it: "conversation 7, message 2, 'role': ...". See
    fennimar.chat_columns for how Arrow's structs read as messages.
    """
    from .chat_columns import encode_column

    messages, row_tools = _conversation_columns(conversations, column, tools_column)
    tokens, offsets, masks, nulls = encode_column(
        _tokenizer(encoding), messages, row_tools, shared_tools=tools, threads=threads,
        add_generation_prompt=add_generation_prompt, format=format, **options)
    return list_array(tokens, offsets, nulls), list_array(masks, offsets, nulls, value_type=np.uint8)


def _conversation_columns(data, column: str | None, tools_column: str | None) -> tuple[pa.Array, pa.Array | None]:
    """The conversations and their tools (or None) in Arrow data, each as one array."""
    if isinstance(data, pa.RecordBatch):
        data = pa.Table.from_batches([data])
    elif not isinstance(data, (pa.Array, pa.ChunkedArray, pa.Table)):
        if hasattr(data, "__arrow_c_stream__"):
            data = pa.table(data) if column is not None else pa.chunked_array(data)
        else:
            data = pa.array(data)  # an Arrow array of another library, or Python lists of messages
    if isinstance(data, pa.Table):
        if column is None:
            raise TypeError("fennimar: give the column of conversations (column=) for a table")
        tools = _one_array(data, tools_column) if tools_column is not None else None
        return _one_array(data, column), tools
    if tools_column is not None:
        raise TypeError("fennimar: tools_column= needs a table")
    return _combined(data), None


def _one_array(table: pa.Table, name: str) -> pa.Array:
    if name not in table.column_names:
        raise ValueError(f"fennimar: no column {quoted(name)} (columns: {', '.join(map(quoted, table.column_names))})")
    return _combined(table.column(name))


def _combined(array: pa.Array | pa.ChunkedArray) -> pa.Array:
    if isinstance(array, pa.ChunkedArray):
        return array.combine_chunks() if array.num_chunks != 1 else array.chunk(0)
    return array


def encode_chat_table(
    encoding: Tokenizer | str,
    table: pa.Table | pa.RecordBatch,
    column: str = "messages",
    output: tuple[str, str] = (TOKENS_COLUMN, "assistant_mask"),
    *,
    tools_column: str | None = None,
    threads: int = 0,
    **chat_options,
) -> pa.Table:
    """`table` with two columns, `output` (ids and masks), for the
    conversations in `column` (see encode_chat_arrow; `chat_options` are its
    format, tools, add_generation_prompt and the format's options).

    Raises ValueError when `table` already has a column of those names.
    """
    if isinstance(table, pa.RecordBatch):
        table = pa.Table.from_batches([table])
    for name in output:
        if name in table.column_names:
            raise ValueError(f"fennimar: the table already has a column {quoted(name)}; give encode_chat_table "
                             f"other output names")
    ids, masks = encode_chat_arrow(encoding, table, column=column, tools_column=tools_column, threads=threads,
                                   **chat_options)
    return table.append_column(output[0], ids).append_column(output[1], masks)
