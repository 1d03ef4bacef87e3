"""The Arrow types that hold texts: the one list that every reader of a text
column (fennimar.arrow, the conversations' columns, the corpus job's Parquet
and jsonl readers) asks, so that a type one of them reads in place is never
taken row by row by another. pyarrow is imported on first use: the modules
that ask need it only once they hold Arrow data."""

from __future__ import annotations

# pyarrow.types' tests of the string layouts and of the binary ones.
STRING_TESTS = ("is_string", "is_large_string", "is_string_view")
BINARY_TESTS = ("is_binary", "is_large_binary", "is_binary_view")


def is_string_type(data_type) -> bool:
    """Whether `data_type` is a string layout (plain, large or view; not a dictionary)."""
    import pyarrow as pa

    return any(getattr(pa.types, test)(data_type) for test in STRING_TESTS)


def is_text_type(data_type, dictionary: bool = True) -> bool:
    """Whether an array of `data_type` holds texts: strings or bytes, or (with
    `dictionary`) a dictionary of either."""
    import pyarrow as pa

    if dictionary and pa.types.is_dictionary(data_type):
        data_type = data_type.value_type
    return any(getattr(pa.types, test)(data_type) for test in (*STRING_TESTS, *BINARY_TESTS))


def text_bytes(array) -> int:
    """The bytes of the texts of a text array (nulls count 0), without making Python values."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if pa.types.is_dictionary(array.type):
        lengths = pc.take(pc.binary_length(_plain(array.dictionary)), array.indices)
    else:
        lengths = pc.binary_length(_plain(array))
    return pc.sum(lengths).as_py() or 0


def _plain(array):
    """A view array as its plain large layout (Arrow's length kernel does not take views)."""
    import pyarrow as pa

    if pa.types.is_string_view(array.type):
        return array.cast(pa.large_string())
    if pa.types.is_binary_view(array.type):
        return array.cast(pa.large_binary())
    return array
