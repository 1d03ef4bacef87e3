"""tiktoken's API on fennimar's encoder.

    import fennimar.compat.tiktoken as tiktoken
    enc = tiktoken.get_encoding("cl100k_base")

or, to run code that imports tiktoken unchanged,
`sys.modules["tiktoken"] = fennimar.compat.tiktoken`. The names, signatures,
results and exceptions are tiktoken's as its README and API documentation
give them: `get_encoding`, `encoding_for_model`, `encoding_name_for_model`,
`list_encoding_names` and `Encoding`, with the members of tiktoken's
`Encoding` (batches as lists, `num_threads`, `encode_with_unstable`, the
`_pat_str`, `_mergeable_ranks` and `_special_tokens` that extensions read).
Where fennimar's own `Tokenizer` differs by design (batches as numpy arrays,
lone surrogates refused), this module follows tiktoken.

`Encoding(name, pat_str=..., mergeable_ranks=..., special_tokens=...)` builds
an encoding in memory. Its pattern must be one of the fast scanners' patterns
for now (the encoder has no general splitting path yet); any other pattern is
refused with a ValueError that says so.
"""

from __future__ import annotations

import tempfile
import threading
from collections.abc import Collection, Sequence
from concurrent.futures import ThreadPoolExecutor
from functools import cached_property
from pathlib import Path
from typing import AbstractSet, Literal

from _fennimar import Tokenizer

from .. import catalog, registry, writers
from ..sources.checks import check_vocabulary
from ..sources.common import ImportedVocabulary, contiguous
from ..sources.patterns import KNOWN_PATTERNS, scanner_for_pattern
from ..unicode_tables import install_tables

__all__ = ["Encoding", "encoding_for_model", "encoding_name_for_model", "get_encoding", "list_encoding_names"]

# tiktoken's name for GPT-2's vocabulary, which fennimar has as an alias.
_TIKTOKEN_ALIASES = ("gpt2",)


def _repair_surrogates(text: str) -> str:
    """tiktoken's handling of a str that is not valid UTF-8: a surrogate pair
    written as two code points becomes the character it stands for, a lone
    surrogate becomes U+FFFD."""
    return text.encode("utf-16", "surrogatepass").decode("utf-16", "replace")


def _has_surrogates(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return True
    return False


def _raise_disallowed(token: str) -> None:
    raise ValueError(
        f"Encountered text corresponding to disallowed special token {token!r}.\n"
        f"If you want this text to be encoded as a special token, pass it to `allowed_special`, "
        f"e.g. `allowed_special={{{token!r}, ...}}`.\n"
        f"If you want this text to be encoded as normal text, disable the check for this token by passing "
        f"`disallowed_special=(enc.special_tokens_set - {{{token!r}}})`.\n"
        f"To disable this check for all special tokens, pass `disallowed_special=()`.\n"
    )


def _build_in_memory(name: str, pat_str: str, mergeable_ranks: dict[bytes, int],
                     special_tokens: dict[str, int]) -> Tokenizer:
    """A Tokenizer of the vocabulary given in memory, through data files in a
    private directory that is gone once the tables are loaded."""
    scanner = scanner_for_pattern(pat_str)
    if scanner is None:
        raise ValueError(
            f"fennimar: Encoding {name!r}: its pat_str is not one of the fast scanners' patterns "
            f"({', '.join(catalog.SCANNERS)}), and other patterns are not supported yet"
        )
    source = f"Encoding {name!r}"
    by_rank: dict[int, bytes] = {}
    for token, rank in mergeable_ranks.items():
        if rank in by_rank:
            raise ValueError(f"fennimar: cannot build {source}: rank {rank} is given twice")
        by_rank[rank] = bytes(token)
    if not by_rank:
        raise ValueError(f"fennimar: cannot build {source}: mergeable_ranks is empty")
    lowest = min(by_rank)
    tokens = contiguous(by_rank, lowest, source, "rank")
    specials = [(text.encode("utf-8"), token_id) for text, token_id in special_tokens.items()]
    vocabulary = ImportedVocabulary(tokens, specials, scanner, False, lowest, "tiktoken")
    check_vocabulary(vocabulary, source)
    with tempfile.TemporaryDirectory(prefix="fennimar-encoding-") as tmp:
        directory = Path(tmp)
        writers.write_vocab(directory / "encoding.vocab", tokens)
        writers.write_special(directory / "encoding.special", specials)
        writers.write_definition(directory / "encoding.enc", scanner, False, lowest)
        install_tables(directory)
        # The tables are read (or mapped) whole while constructing: the files
        # may go once it returns.
        return Tokenizer("encoding", tmp)


class Encoding:
    def __init__(
        self,
        name: str,
        *,
        pat_str: str,
        mergeable_ranks: dict[bytes, int],
        special_tokens: dict[str, int],
        explicit_n_vocab: int | None = None,
    ) -> None:
        self.name = name
        self._pat_str = pat_str
        self._mergeable_ranks = mergeable_ranks
        self._special_tokens = special_tokens
        self.max_token_value = max(max(mergeable_ranks.values(), default=0), max(special_tokens.values(), default=0))
        if explicit_n_vocab is not None:
            if len(mergeable_ranks) + len(special_tokens) != explicit_n_vocab:
                raise AssertionError(
                    f"{len(mergeable_ranks)} ranks and {len(special_tokens)} special tokens, "
                    f"not explicit_n_vocab={explicit_n_vocab}"
                )
            if self.max_token_value != explicit_n_vocab - 1:
                raise AssertionError(f"the largest id is {self.max_token_value}, not explicit_n_vocab - 1")
        self._builtin: str | None = None
        self._core = _build_in_memory(name, pat_str, mergeable_ranks, special_tokens)

    @classmethod
    def _of_builtin(cls, name: str) -> Encoding:
        """The encoding fennimar has built in (fetched on first use)."""
        enc = cls.__new__(cls)
        enc.name = name
        enc._builtin = name
        enc._core = registry.get_encoding(name)
        enc.max_token_value = enc._core.max_token_value
        return enc

    # The built-ins' tables for extensions that read them, made on first use.
    @cached_property
    def _pat_str(self) -> str:
        return KNOWN_PATTERNS[catalog.builtin(self._builtin).scanner][0]

    @cached_property
    def _special_tokens(self) -> dict[str, int]:
        core = self._core
        return {text: core.encode_single_token(text) for text in sorted(core.special_tokens_set)}

    @cached_property
    def _mergeable_ranks(self) -> dict[bytes, int]:
        core = self._core
        return {token: i for token, i in core.get_vocab().items() if not core.is_special_token(i)}

    def __repr__(self) -> str:
        return f"<Encoding {self.name!r}>"

    # ---------------------------------------------------------------- encoding

    def _on_text(self, method, text: str, **kwargs):
        """method(text, ...) of the encoder; a str with surrogates (which the
        encoder refuses) is first repaired as tiktoken does. Checking only on
        that error keeps valid text free of a second UTF-8 conversion."""
        try:
            return method(text, **kwargs)
        except (UnicodeEncodeError, TypeError):
            if not (isinstance(text, str) and _has_surrogates(text)):
                raise
            return method(_repair_surrogates(text), **kwargs)

    def encode_ordinary(self, text: str) -> list[int]:
        return self._on_text(self._core.encode_ordinary, text)

    def encode(
        self,
        text: str,
        *,
        allowed_special: Literal["all"] | AbstractSet[str] = set(),  # noqa: B006 (tiktoken's signature)
        disallowed_special: Literal["all"] | Collection[str] = "all",
    ) -> list[int]:
        allowed, disallowed = self._special_sets(allowed_special, disallowed_special)
        try:
            return self._on_text(self._core.encode, text, allowed_special=allowed, disallowed_special=disallowed)
        except ValueError:
            # The encoder's own message, in tiktoken's words.
            self._check_disallowed(text, disallowed)
            raise

    def _special_sets(self, allowed_special, disallowed_special) -> tuple[set[str], set[str]]:
        specials = self.special_tokens_set
        allowed = set(specials) if allowed_special == "all" else set(allowed_special)
        disallowed = specials - allowed if disallowed_special == "all" else set(disallowed_special)
        return allowed, disallowed

    @staticmethod
    def _check_disallowed(text: str, disallowed: set[str]) -> None:
        """ValueError naming the disallowed special token found first in the text."""
        found = [(text.find(t), -len(t), t) for t in disallowed if t in text]
        if found:
            _raise_disallowed(min(found)[2])

    def encode_to_numpy(
        self,
        text: str,
        *,
        allowed_special: Literal["all"] | AbstractSet[str] = set(),  # noqa: B006
        disallowed_special: Literal["all"] | Collection[str] = "all",
    ):
        import numpy as np

        return np.asarray(self.encode(text, allowed_special=allowed_special, disallowed_special=disallowed_special),
                          dtype=np.uint32)

    def encode_ordinary_batch(self, text: list[str], *, num_threads: int = 8) -> list[list[int]]:
        texts = [_repair_surrogates(t) if _has_surrogates(t) else t for t in text]
        return self._core.encode_ordinary_batch(texts, num_threads=max(1, num_threads))

    def encode_batch(
        self,
        text: list[str],
        *,
        num_threads: int = 8,
        allowed_special: Literal["all"] | AbstractSet[str] = set(),  # noqa: B006
        disallowed_special: Literal["all"] | Collection[str] = "all",
    ) -> list[list[int]]:
        def one(t: str) -> list[int]:
            return self.encode(t, allowed_special=allowed_special, disallowed_special=disallowed_special)

        # The encoder gives up the interpreter lock, so the threads encode at once.
        with ThreadPoolExecutor(max(1, num_threads)) as pool:
            return list(pool.map(one, text))

    def encode_with_unstable(
        self,
        text: str,
        *,
        allowed_special: Literal["all"] | AbstractSet[str] = set(),  # noqa: B006
        disallowed_special: Literal["all"] | Collection[str] = "all",
    ) -> tuple[list[int], list[list[int]]]:
        """(stable tokens, completions): the tokens of the text before its last
        piece, which more text cannot change, and every token sequence the
        last piece may begin as once more text follows it. Each completion
        decodes to bytes that start with the last piece's bytes."""
        allowed, disallowed = self._special_sets(allowed_special, disallowed_special)
        if _has_surrogates(text):
            text = _repair_surrogates(text)
        self._check_disallowed(text, disallowed)
        start = self._last_piece_start(text, allowed)
        stable = self._core.encode(text[:start], allowed_special=allowed, disallowed_special=())
        tail = text[start:].encode("utf-8")
        if not tail:
            return stable, []
        return stable, self._completions(tail)

    def _last_piece_start(self, text: str, allowed: set[str]) -> int:
        """Where the text's last piece begins (after the last allowed special token)."""
        from ..extras import require

        regex = require("regex", "encode_with_unstable", extra="tiktoken")
        after_special = max((text.rfind(t) + len(t) for t in allowed if t in text), default=0)
        start = after_special
        for match in regex.finditer(self._pat_str, text[after_special:]):
            start = after_special + match.start()
        return start

    def _completions(self, tail: bytes) -> list[tuple[int, ...]]:
        """Token sequences whose bytes begin with `tail`: the encoding of a part
        of it followed by one token that starts with the rest, or one token
        that starts with all of it, or its own encoding."""
        core = self._core
        values = self._mergeable_ranks
        found = {tuple(core.encode_ordinary(tail))}
        for cut in range(len(tail)):
            head, rest = tail[:cut], tail[cut:]
            head_ids = tuple(core.encode_ordinary(head)) if head else ()
            for token, rank in values.items():
                if token.startswith(rest):
                    found.add((*head_ids, rank))
        return sorted(found)

    def encode_single_token(self, text_or_bytes: str | bytes) -> int:
        return self._core.encode_single_token(text_or_bytes)

    # ---------------------------------------------------------------- decoding

    def decode_bytes(self, tokens: Sequence[int]) -> bytes:
        return self._core.decode_bytes(tokens)

    def decode(self, tokens: Sequence[int], errors: str = "replace") -> str:
        return self._core.decode(tokens, errors)

    def decode_single_token_bytes(self, token: int) -> bytes:
        return self._core.decode_single_token_bytes(token)

    def decode_tokens_bytes(self, tokens: Sequence[int]) -> list[bytes]:
        return self._core.decode_tokens_bytes(tokens)

    def decode_with_offsets(self, tokens: Sequence[int]) -> tuple[str, list[int]]:
        return self._core.decode_with_offsets(tokens)

    def decode_batch(self, batch: Sequence[Sequence[int]], *, errors: str = "replace",
                     num_threads: int = 8) -> list[str]:
        return self._core.decode_batch(batch, errors)

    def decode_bytes_batch(self, batch: Sequence[Sequence[int]], *, num_threads: int = 8) -> list[bytes]:
        return self._core.decode_bytes_batch(batch)

    # ---------------------------------------------------------------- introspection

    def token_byte_values(self) -> list[bytes]:
        return self._core.token_byte_values()

    @property
    def eot_token(self) -> int:
        return self._core.eot_token

    @cached_property
    def special_tokens_set(self) -> set[str]:
        return set(self._special_tokens)

    def is_special_token(self, token: int) -> bool:
        return self._core.is_special_token(token)

    @property
    def n_vocab(self) -> int:
        return self.max_token_value + 1

    # ---------------------------------------------------------------- pickling
    # A built-in travels by name; an encoding built in memory with its tables.

    def __getstate__(self) -> object:
        if self._builtin is not None:
            return self._builtin
        return {
            "name": self.name,
            "pat_str": self._pat_str,
            "mergeable_ranks": self._mergeable_ranks,
            "special_tokens": self._special_tokens,
        }

    def __setstate__(self, value: object) -> None:
        if isinstance(value, str):
            self.__dict__.update(Encoding._of_builtin(value).__dict__)
        else:
            self.__init__(**value)


def list_encoding_names() -> list[str]:
    return [*catalog.BUILTIN_NAMES, *_TIKTOKEN_ALIASES]


_encodings: dict[str, Encoding] = {}
_lock = threading.Lock()


def get_encoding(encoding_name: str) -> Encoding:
    """The built-in encoding of that name, one object per name and process."""
    if not isinstance(encoding_name, str):
        raise ValueError(f"Expected a string in get_encoding, got {type(encoding_name)}")
    if encoding_name not in list_encoding_names():
        raise ValueError(f"Unknown encoding {encoding_name}. Known encodings: {list_encoding_names()}")
    with _lock:
        enc = _encodings.get(encoding_name)
        if enc is None:
            enc = _encodings[encoding_name] = Encoding._of_builtin(encoding_name)
        return enc


def encoding_name_for_model(model_name: str) -> str:
    try:
        return registry.encoding_for_model(model_name)
    except KeyError:
        raise KeyError(
            f"Could not automatically map {model_name} to a tokeniser. "
            "Please use `tiktoken.get_encoding` to explicitly get the tokeniser you expect."
        ) from None


def encoding_for_model(model_name: str) -> Encoding:
    return get_encoding(encoding_name_for_model(model_name))
