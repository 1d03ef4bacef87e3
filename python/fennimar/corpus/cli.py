"""The command `fennimar tokenize`."""

from __future__ import annotations

import argparse
import signal
import sys

from ..chat_columns import add_chat_arguments
from .options import DEFAULT_SPLIT_BYTES
from .readers import DEFAULT_BATCH_BYTES

INTERRUPTED = "interrupted; run the same command again to resume"


def _cmd_tokenize(args: argparse.Namespace) -> int:
    from ..chat_columns import chat_settings_of
    from . import CorpusError, tokenize

    try:
        chat = chat_settings_of(args)
    except ValueError as exc:
        print(exc, file=sys.stderr)
        return 1
    try:
        summary = tokenize(
            args.inputs, args.output, args.encoding, format=args.format, field=args.field, column=args.column,
            keep=args.keep, append_eos=args.append_eos, prepend_bos=args.prepend_bos, eos_id=args.eos_id,
            bos_id=args.bos_id, allow_special=args.allow_special, skip_bad=args.skip_bad, workers=args.workers,
            engine=args.engine, ray_address=args.ray_address, overwrite=args.overwrite, progress=not args.quiet,
            batch_bytes=args.batch_bytes, shard_size=args.shard_size, shuffle=args.shuffle, dtype=args.dtype,
            split_bytes=args.split_bytes, storage_options=args.storage_option, chat=chat,
        )
        print(summary.line())  # a Ctrl-C here too is one line, not a traceback
    except CorpusError as exc:
        print(exc, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"fennimar: {INTERRUPTED}", file=sys.stderr)
        return 128 + signal.SIGINT
    return 0


def add_tokenize_parser(subparsers: argparse._SubParsersAction) -> None:
    p = subparsers.add_parser(
        "tokenize",
        help="tokenize a corpus into Parquet, Megatron or flat token files",
        description="Tokenizes every document of the inputs (.jsonl, .jsonl.gz, .jsonl.zst, .parquet; "
        ".txt files are one document each) into output shards, with a manifest.json. Big Parquet and "
        "uncompressed jsonl files are cut into tasks that run on every worker; each task writes one output "
        "shard, or one every --shard-size tokens. Running the same command again resumes an interrupted job.",
    )
    p.add_argument("inputs", nargs="+", metavar="INPUT",
                   help="input files or globs: local paths or URIs (s3://, gs://, hf://, file://); a name that "
                   "exists is that file even if it holds *, ? or [ (in a glob, [*] matches * itself)")
    p.add_argument("-o", "--output", required=True, help="output directory (a path or a URI)")
    p.add_argument("-e", "--encoding", default="cl100k_base")
    p.add_argument("--format", choices=("parquet", "megatron", "bin"), default="parquet",
                   help="parquet (input_ids list<uint32>), megatron (.bin + .idx + megatron-data-args.txt), "
                   "bin (tokens of --dtype + .offsets.npy)")
    p.add_argument("--dtype", choices=("auto", "uint16", "uint32", "int32"), default="auto",
                   help="token type of megatron and bin output (auto: uint16 when every id fits, else int32 for "
                   "megatron and uint32 for bin)")
    p.add_argument("--shard-size", type=int, metavar="TOKENS",
                   help="start a new output shard after about this many tokens (documents are never split)")
    p.add_argument("--shuffle", type=int, metavar="SEED",
                   help="shuffle the documents within each output shard, deterministically from SEED")
    p.add_argument("--split-bytes", type=int, default=DEFAULT_SPLIT_BYTES, metavar="BYTES",
                   help=f"cut Parquet and uncompressed jsonl inputs into tasks of about this size "
                   f"(default: {DEFAULT_SPLIT_BYTES >> 20} MiB)")
    p.add_argument("--field", help="jsonl key of the text (default: text; with --chat, messages)")
    p.add_argument("--column", help="Parquet column of the text (default: the --field name)")
    p.add_argument("--keep", action="append", default=[], metavar="FIELD",
                   help="also copy this field or column to the Parquet output (repeatable)")
    p.add_argument("--append-eos", action="store_true", help="end every document with the end-of-text token")
    p.add_argument("--prepend-bos", action="store_true", help="start every document with the begin-of-text token")
    p.add_argument("--eos-id", type=int, help="the end-of-text token id (for encodings without one)")
    p.add_argument("--bos-id", type=int, help="the begin-of-text token id (for encodings without one)")
    p.add_argument("--allow-special", action="store_true",
                   help="encode special-token strings in documents as their ids (default: as ordinary text)")
    p.add_argument("--skip-bad", action="store_true",
                   help="skip bad documents (counted and listed in the manifest) instead of stopping")
    add_chat_arguments(p, "each document is a conversation (a list of messages in --field / --column): write its "
                       "ids and an assistant_mask column (Parquet output)")
    p.add_argument("--workers", type=int, help="worker processes (default: the number of cores)")
    p.add_argument("--engine", choices=("local", "ray"), default="local")
    p.add_argument("--ray-address", help="address of the Ray cluster (default: RAY_ADDRESS, else a local one)")
    p.add_argument("--storage-option", action="append", default=[], metavar="KEY=VALUE",
                   help="an option of the object store's file system (fsspec), e.g. endpoint_url=URL (repeatable); "
                   "VALUE is a string unless it is a JSON object, array or boolean, or the option is a number")
    p.add_argument("--overwrite", action="store_true", help="replace the output of a different job")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    p.add_argument("--batch-bytes", type=int, default=DEFAULT_BATCH_BYTES, help=argparse.SUPPRESS)
    p.set_defaults(func=_cmd_tokenize)
