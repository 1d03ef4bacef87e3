"""What a corpus job does to each document, as one value: built once by
`tokenize()`, carried whole by every task and written to the manifest,
so that a resumed job is the same job only when every option is the same."""

from __future__ import annotations

from dataclasses import asdict, dataclass

from ..chat_columns import MASK_COLUMN, ChatSettings
from .errors import CorpusError
from .readers import DEFAULT_BATCH_BYTES
from .writers import FORMATS, TOKENS_COLUMN

DEFAULT_SPLIT_BYTES = 64 << 20


@dataclass(frozen=True)
class JobOptions:
    format: str = "parquet"
    field: str = "text"  # jsonl key of the text
    column: str = "text"  # Parquet column of the text
    keep: tuple[str, ...] = ()
    bos_id: int | None = None
    eos_id: int | None = None
    allow_special: bool = False
    skip_bad: bool = False
    # Parquet output gets one row group per batch, so the batch size is part of the output.
    batch_bytes: int = DEFAULT_BATCH_BYTES
    # Inputs are cut into tasks of about this many bytes; the cuts name the outputs.
    split_bytes: int = DEFAULT_SPLIT_BYTES
    shard_size: int | None = None  # tokens per output shard, about; None: one output per task
    shuffle: int | None = None  # seed of the shuffle of each output shard's documents
    dtype: str | None = None  # token type of bin and megatron output, resolved from --dtype
    chat: ChatSettings | None = None  # conversations in `field` / `column`: ids and assistant masks

    def __post_init__(self) -> None:
        if self.format not in FORMATS:
            raise CorpusError(f"fennimar: unknown format {self.format!r} (expected one of {', '.join(FORMATS)})")
        if self.keep and self.format != "parquet":
            raise CorpusError("fennimar: --keep needs --format parquet")
        if self.chat is not None:
            _check_chat(self)
        seen = set()
        for name in self.keep:
            if not isinstance(name, str):
                raise CorpusError(f"fennimar: --keep takes column names, not {name!r}")
            if name == TOKENS_COLUMN or (name == MASK_COLUMN and self.chat is not None):
                raise CorpusError(f"fennimar: --keep {name} would give the output two {name} columns")
            if name in seen:
                raise CorpusError(f"fennimar: --keep {name} is given twice")
            seen.add(name)
        require_count("--batch-bytes", self.batch_bytes)
        require_count("--split-bytes", self.split_bytes)
        if self.shard_size is not None:
            require_count("--shard-size", self.shard_size)
        if self.shuffle is not None and (isinstance(self.shuffle, bool) or not isinstance(self.shuffle, int)
                                         or self.shuffle < 0):
            raise CorpusError(f"fennimar: --shuffle takes a seed, a whole number of at least 0, not {self.shuffle!r}")

    def manifest_entry(self) -> dict:
        """The options as manifest.json holds them (lists, not tuples, as JSON gives them back)."""
        entry = asdict(self)
        entry["keep"] = list(self.keep)
        if self.chat is None:
            del entry["chat"]  # as jobs without conversations always recorded their options
        else:
            entry["chat"] = self.chat.manifest_entry()
        return entry


def require_count(option: str, value) -> None:
    """Refuses anything but a whole number of at least 1 (bools and strings included)."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise CorpusError(f"fennimar: {option} must be a whole number, not {value!r}")
    if value < 1:
        raise CorpusError(f"fennimar: {option} must be at least 1, not {value}")


def _check_chat(options: JobOptions) -> None:
    """Refuses what conversations cannot have: a format without a place for the
    assistant mask, markers or special tokens the chat format does not write."""
    if options.format != "parquet":
        raise CorpusError(f"fennimar: --chat needs --format parquet (the {options.format} format has no place "
                          f"for the {MASK_COLUMN} beside the ids)")
    if options.bos_id is not None or options.eos_id is not None:
        raise CorpusError("fennimar: --chat writes each conversation as its chat format does; "
                          "--append-eos and --prepend-bos do not apply")
    if options.allow_special:
        raise CorpusError("fennimar: --chat keeps message text ordinary text; --allow-special does not apply")
