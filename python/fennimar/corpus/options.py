"""The corpus job's options, each spelled once: `OPTIONS` is the one table
(name, type, default, help) that makes the command `fennimar tokenize`
(cli.py), the keyword arguments of `fennimar.corpus.tokenize()` (its signature) and
`JobOptions`, what the job does to each document.

`JobOptions` is built once by `tokenize()`, carried whole by every task and
written to the manifest, so that a resumed job is the same job only when
every one of those options is the same.

A new option is one row: it is then on the command line and in `tokenize()`;
with `job=True` also in `JobOptions` and the manifest.
"""

from __future__ import annotations

import dataclasses
import inspect
from dataclasses import asdict, dataclass

from ..chat_columns import MASK_COLUMN, MESSAGES_FIELD, ChatSettings, chat_settings
from ..shown import quoted
from .errors import CorpusError
from .readers import DEFAULT_BATCH_BYTES
from .writers import FORMATS, TOKENS_COLUMN

DEFAULT_SPLIT_BYTES = 64 << 20
ENGINES = ("local", "ray")
REQUIRED = inspect.Parameter.empty


@dataclass(frozen=True)
class Option:
    name: str  # the keyword of tokenize(); on the command line --name, "_" written "-"
    kind: type  # str, int, bool (a switch) or list (repeatable)
    default: object
    help: str | None
    # The command line's spelling: () for --name (or a positional argument, for a
    # positional parameter without flags); None: tokenize() only.
    flags: tuple[str, ...] | None = ()
    positional: bool = False  # a positional parameter of tokenize()
    job: bool = False  # a field of JobOptions, written to the manifest
    choices: tuple[str, ...] | None = None
    metavar: str | None = None
    hidden: bool = False  # not in --help


OPTIONS = (
    Option("inputs", list, REQUIRED, "input files or globs: local paths or URIs (s3://, gs://, hf://, file://); a name "
           "that exists is that file even if it holds *, ? or [ (in a glob, [*] matches * itself)",
           positional=True, metavar="INPUT"),
    Option("output", str, REQUIRED, "output directory (a path or a URI)", flags=("-o", "--output"), positional=True),
    Option("encoding", str, "cl100k_base", "the encoding: built in (`fennimar list`) or imported (default: "
           "cl100k_base)", flags=("-e", "--encoding"), positional=True, metavar="NAME"),
    Option("format", str, "parquet", "parquet (input_ids list<uint32>), megatron (.bin + .idx + "
           "megatron-data-args.txt), bin (tokens of --dtype + .offsets.npy)", job=True, choices=FORMATS),
    Option("dtype", str, "auto", "token type of megatron and bin output (auto: uint16 when every id fits, else int32 "
           "for megatron and uint32 for bin)", job=True, choices=("auto", "uint16", "uint32", "int32")),
    Option("shard_size", int, None, "start a new output shard after about this many tokens (documents are never "
           "split)", job=True, metavar="TOKENS"),
    Option("shuffle", int, None, "shuffle the documents within each output shard, deterministically from SEED",
           job=True, metavar="SEED"),
    Option("split_bytes", int, DEFAULT_SPLIT_BYTES, f"cut Parquet and uncompressed jsonl inputs into tasks of about "
           f"this size (default: {DEFAULT_SPLIT_BYTES >> 20} MiB)", job=True, metavar="BYTES"),
    Option("field", str, None, "jsonl key of the text (default: text; with --chat, messages)", job=True),
    Option("column", str, None, "Parquet column of the text (default: the --field name)", job=True),
    Option("keep", list, (), "also copy this field or column to the Parquet output (repeatable)", job=True,
           metavar="FIELD"),
    Option("append_eos", bool, False, "end every document with the end-of-text token"),
    Option("prepend_bos", bool, False, "start every document with the begin-of-text token"),
    Option("eos_id", int, None, "the end-of-text token id (for encodings without one)", job=True),
    Option("bos_id", int, None, "the begin-of-text token id (for encodings without one)", job=True),
    Option("allow_special", bool, False, "encode special-token strings in documents as their ids (default: as "
           "ordinary text)", job=True),
    Option("skip_bad", bool, False, "skip bad documents (counted and listed in the manifest) instead of stopping",
           job=True),
    # --chat and the options of its rendering, as `fennimar count --chat` has them (chat_columns.py);
    # tokenize() takes True, a format name, a dict or ChatSettings.
    Option("chat", ChatSettings, None, "each document is a conversation (a list of messages in --field / --column): "
           "write its ids and an assistant_mask column (Parquet output)", job=True),
    Option("workers", int, None, "worker processes (default: the number of cores)"),
    Option("engine", str, "local", None, choices=ENGINES),
    Option("ray_address", str, None, "address of the Ray cluster (default: RAY_ADDRESS, else a local one)"),
    Option("storage_options", list, None, "an option of the object store's file system (fsspec), e.g. "
           "endpoint_url=URL (repeatable); VALUE is a string unless it is a JSON object, array or boolean, or the "
           "option is a number", flags=("--storage-option",), metavar="KEY=VALUE"),
    Option("overwrite", bool, False, "replace the output of a different job"),
    Option("progress", bool, True, "no progress bar", flags=("--quiet",)),
    # Parquet output gets one row group per batch, so the batch size is part of the output.
    Option("batch_bytes", int, DEFAULT_BATCH_BYTES, None, job=True, hidden=True),
    Option("data_dir", str, None, None, flags=None),
)


class _JobOptionsChecks:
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
                raise CorpusError(f"fennimar: --keep {name} would give the output two {name} columns")  # one of ours
            if name in seen:
                raise CorpusError(f"fennimar: --keep {quoted(name)} is given twice")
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


# The rows with job=True as a frozen dataclass. tokenize() resolves some before
# it builds one: the column defaults to the field, the marker ids and the dtype
# are the encoding's (`bos_id`/`eos_id` None: no such token is added).
# make_dataclass takes `module=` only from Python 3.12; set afterwards, as
# pickling (the Ray engine's tasks) needs it to find the class here.
JobOptions = dataclasses.make_dataclass(
    "JobOptions", [(o.name, object, dataclasses.field(default=o.default)) for o in OPTIONS if o.job],
    bases=(_JobOptionsChecks,), frozen=True)
JobOptions.__module__ = __name__


def job_options(arguments: dict) -> JobOptions:
    """The JobOptions of tokenize()'s `arguments` (every option by name), before
    the encoding is known: the field is the text's, or with `chat` the
    conversation's, and the column defaults to the field."""
    try:
        chat = chat_settings(arguments["chat"])
    except ValueError as exc:
        raise CorpusError(str(exc)) from None
    field = arguments["field"] or (MESSAGES_FIELD if chat is not None else "text")
    given = {f.name: arguments[f.name] for f in dataclasses.fields(JobOptions)}
    return JobOptions(**{**given, "field": field, "column": arguments["column"] or field,
                         "keep": tuple(arguments["keep"]), "chat": chat})


def tokenize_signature(returns) -> inspect.Signature:
    """tokenize()'s parameters: the positional ones, then every other option by keyword."""
    kinds = {True: inspect.Parameter.POSITIONAL_OR_KEYWORD, False: inspect.Parameter.KEYWORD_ONLY}
    return inspect.Signature([inspect.Parameter(o.name, kinds[o.positional], default=o.default) for o in OPTIONS],
                             return_annotation=returns)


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


# Begin-of-sequence tokens of the encodings that have one.
BOS_TOKENS = ("<|begin_of_text|>", "<s>", "<|startoftext|>")


def marker_ids(tok, append_eos: bool, prepend_bos: bool, eos_id: int | None, bos_id: int | None):
    """The ids of the tokens put before and after each document (None: none), from
    the options and the encoding."""
    eos = bos = None
    if append_eos:
        if eos_id is None:
            try:
                eos_id = tok.eot_token
            except (KeyError, ValueError):
                raise CorpusError(f"fennimar: {tok.name} has no end-of-text token; give its id with --eos-id") from None
        eos = eos_id
    if prepend_bos:
        if bos_id is None:
            specials = tok.special_tokens_set
            bos_id = next((tok.encode_single_token(t) for t in BOS_TOKENS if t in specials), None)
            if bos_id is None:
                raise CorpusError(f"fennimar: {tok.name} has no begin-of-text token; give its id with --bos-id")
        bos = bos_id
    for what, value in (("--eos-id", eos), ("--bos-id", bos)):
        if value is not None and not 0 <= value < min(tok.n_vocab, 2**31):
            raise CorpusError(f"fennimar: {what} {value} is not a token id of {tok.name} (0..{tok.n_vocab - 1})")
    return bos, eos
