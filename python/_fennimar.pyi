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
