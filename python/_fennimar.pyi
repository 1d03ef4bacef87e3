# Type stub of the extension module _fennimar (installed as a top-level module).
from collections.abc import Iterable, Mapping, Sequence

import numpy as np
import numpy.typing as npt

__version__: str
_compiled_file_suffix: str

def _set_datadir(path: str, /) -> None: ...
def _compiled_file_name(encoding: str) -> str: ...

class Tokenizer:
    def __init__(self, encoding: str, data_dir: str = "") -> None: ...
    def encode(
        self, text: str | bytes, *, allowed_special: object = ..., disallowed_special: object = "all"
    ) -> list[int]: ...
    def encode_ordinary(self, text: str | bytes) -> list[int]: ...
    def encode_with_special(self, text: str | bytes) -> list[int]: ...
    def encode_with_special_tokens(self, text: str | bytes) -> list[int]: ...
    def encode_single_token(self, text_or_bytes: object) -> int: ...
    def is_special_token(self, id: int) -> bool: ...
    def decode_batch(self, batch: Iterable[Iterable[int]], errors: str = "replace") -> list[str]: ...
    def token_byte_values(self) -> list[bytes]: ...
    def encode_batch(
        self, texts: Sequence[str | bytes], threads: int = 0, with_special: bool = False
    ) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.int64]]: ...
    def count(self, text: str | bytes, limit: int | None = None) -> int:
        """Number of ids encode_ordinary(text) gives. With a limit, counting may stop once
        the count passes it and return some number greater than limit ("does it fit?").
        ValueError for a limit below 0."""
    def decode(self, ids: Iterable[int], errors: str = "replace") -> str: ...
    def decode_bytes(self, ids: Iterable[int]) -> bytes: ...
    def decode_single_token_bytes(self, id: int) -> bytes: ...
    @property
    def eot_token(self) -> int: ...
    @property
    def special_tokens_set(self) -> set[str]: ...
    @property
    def name(self) -> str: ...
    @property
    def n_vocab(self) -> int: ...
    @property
    def max_token_value(self) -> int: ...
    def __repr__(self) -> str: ...
    def encode_with_offsets(
        self, text: str | bytes, *, allowed_special: object = ..., disallowed_special: object = "all"
    ) -> tuple[list[int], list[int]]:
        """Encode like encode() -> (ids, offsets); offsets[i] is where token i begins in text,
        as an index into text (code points for a str, bytes for bytes). A token that begins
        inside a multi-byte character gets that character's index. For an NFC encoding a
        token inside a stretch that normalization rewrote gets the stretch's start."""
    def chunk(self, text: str | bytes, max_tokens: int, overlap: int = 0) -> list[tuple[int, int]]:
        """(start, end) spans of chunks that each encode on their own to at most max_tokens
        ids, ending where the text's pieces end and as long as they can be. A piece longer
        than max_tokens is cut between its tokens; a chunk holds at least one character, so
        a character that alone needs more than max_tokens ids is a chunk over the budget.
        overlap=k starts each next chunk at the previous chunk's k-th last token."""
    def chunk_batch(
        self, texts: Iterable[str | bytes], max_tokens: int, overlap: int = 0, threads: int = 0
    ) -> list[list[tuple[int, int]]]:
        """chunk() for many texts on several threads, without the interpreter lock."""
    def truncate(self, text: str | bytes, max_tokens: int) -> str | bytes:
        """The longest prefix of text that encodes to at most max_tokens ids (the first chunk),
        never ending inside a character; empty when the first character alone needs more."""
    def stream_decoder(self, errors: str = "replace") -> StreamDecoder:
        """A decoder for ids that arrive a few at a time; see StreamDecoder."""
    # ---- conversations (docs/chat.md) ----
    def encode_chat(
        self,
        messages: Sequence[Mapping[str, object]],
        *,
        format: str | None = None,
        tools: Sequence[Mapping[str, object]] | None = None,
        add_generation_prompt: bool = False,
        mask: bool = False,
        **options: object,
    ) -> list[int] | tuple[list[int], npt.NDArray[np.uint8]]:
        """Ids of a conversation as its model's chat template renders it; with mask=True also
        the assistant mask (1: a token the assistant produces). Message text never becomes a
        control token. format: qwen3, qwen2.5, llama3, harmony or a model name (default: the
        encoding's)."""
    def count_chat(
        self,
        messages: Sequence[Mapping[str, object]],
        *,
        format: str | None = None,
        tools: Sequence[Mapping[str, object]] | None = None,
        add_generation_prompt: bool = False,
        **options: object,
    ) -> int:
        """len(encode_chat(...)), keeping no ids."""
    def render_chat(
        self,
        messages: Sequence[Mapping[str, object]],
        *,
        format: str | None = None,
        tools: Sequence[Mapping[str, object]] | None = None,
        add_generation_prompt: bool = False,
        **options: object,
    ) -> str:
        """The text encode_chat encodes, special tokens written out."""
    def encode_chat_batch(
        self,
        conversations: Sequence[Sequence[Mapping[str, object]] | Mapping[str, object]],
        *,
        threads: int = 0,
        format: str | None = None,
        tools: Sequence[Mapping[str, object]] | None = None,
        add_generation_prompt: bool = False,
        mask: bool = False,
        **options: object,
    ) -> (
        tuple[npt.NDArray[np.uint32], npt.NDArray[np.int64]]
        | tuple[npt.NDArray[np.uint32], npt.NDArray[np.int64], npt.NDArray[np.uint8]]
    ):
        """encode_chat of many conversations on several threads -> flat ids, offsets (and the
        flat mask); conversation i is ids[offsets[i]:offsets[i+1]]."""
    def encode_arrow(
        self,
        texts: object,
        *,
        column: str | None = None,
        threads: int = 0,
        with_special: bool = False,
        id_type: str = "uint32",
    ) -> TokenLists:
        """Encode every text of Arrow data (any object with __arrow_c_array__ or
        __arrow_c_stream__; a table's `column`), read in place, without the interpreter lock.
        Nulls stay null; invalid UTF-8 in a string row raises ValueError naming row and byte."""
    def count_arrow(
        self, texts: object, *, column: str | None = None, limit: int | None = None, threads: int = 0
    ) -> npt.NDArray[np.int64]:
        """count() of every text of Arrow data (0 for a null), keeping no ids."""
    def count_batch(
        self, texts: Sequence[str | bytes], *, limit: int | None = None, threads: int = 0
    ) -> npt.NDArray[np.int64]:
        """count() of many texts on several threads, keeping no ids."""
    def encode_to_numpy(
        self, text: str | bytes, *, allowed_special: object = ..., disallowed_special: object = "all"
    ) -> npt.NDArray[np.uint32]:
        """encode() -> a uint32 numpy array."""
    def encode_ordinary_batch(self, text: Sequence[str | bytes], *, num_threads: int = 8) -> list[list[int]]:
        """encode_ordinary() of each text, on num_threads workers."""
    def decode_tokens_bytes(self, tokens: Iterable[int]) -> list[bytes]:
        """The bytes of each token."""
    def decode_with_offsets(self, tokens: Iterable[int]) -> tuple[str, list[int]]:
        """(text, offsets): offsets[i] is the index of the first character holding bytes of token i.
        UnicodeDecodeError when the tokens are not valid UTF-8."""
    def decode_bytes_batch(self, batch: Iterable[Iterable[int]]) -> list[bytes]:
        """decode_bytes() of each id list."""
    def get_vocab(self) -> dict[bytes, int]:
        """Every token's bytes -> its id, special tokens included."""

class StreamDecoder:
    """Pushing ids in any grouping, then flush(), gives decode(all_ids, errors)."""

    def __init__(self, tokenizer: Tokenizer, errors: str = "replace") -> None: ...

    def push(self, ids: Iterable[int]) -> str:
        """Text of the complete characters so far; an incomplete last character is held
        back. Unknown ids raise KeyError and leave the decoder unchanged."""
    def flush(self) -> str:
        """Decode what is held back (per errors) and start afresh."""
    @property
    def pending(self) -> bytes:
        """The bytes held back."""

class TokenLists:
    """Token ids of many texts as an Arrow list array (list<uint32> unless asked otherwise),
    exported without a copy through the Arrow PyCapsule interface."""

    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]: ...
    def __len__(self) -> int: ...
    def __repr__(self) -> str: ...
    @property
    def tokens(self) -> npt.NDArray[np.uint32]:
        """Every row's ids back to back (read-only, shared)."""
    @property
    def offsets(self) -> npt.NDArray[np.int64]:
        """Row i is tokens[offsets[i]:offsets[i + 1]]."""
    @property
    def null_count(self) -> int: ...
