"""The command `fennimar tokenize`, made from the options' table (options.py)."""

from __future__ import annotations

import argparse
import signal
import sys

from ..chat_columns import ChatSettings, add_chat_arguments, chat_settings_of
from .errors import CorpusError
from .options import OPTIONS, REQUIRED

INTERRUPTED = "interrupted; run the same command again to resume"


def add_tokenize_parser(subparsers: argparse._SubParsersAction) -> None:
    p = subparsers.add_parser(
        "tokenize",
        help="tokenize a corpus into Parquet, Megatron or flat token files",
        description="Tokenizes every document of the inputs (.jsonl, .jsonl.gz, .jsonl.zst, .parquet; "
        ".txt files are one document each) into output shards, with a manifest.json. Big Parquet and "
        "uncompressed jsonl files are cut into tasks that run on every worker; each task writes one output "
        "shard, or one every --shard-size tokens. Running the same command again resumes an interrupted job.",
    )
    for option in OPTIONS:
        if option.flags is None:
            continue
        if option.kind is ChatSettings:
            add_chat_arguments(p, option.help)
            continue
        settings = {"help": argparse.SUPPRESS if option.hidden else option.help}
        if option.kind is bool:
            settings["action"] = "store_false" if option.default else "store_true"
        elif option.kind is list and option.positional:
            settings["nargs"] = "+"
        elif option.kind is list:
            settings.update(action="append", default=[])  # a new list for each parser
        else:
            settings.update(type=option.kind, default=option.default)
        if option.default is REQUIRED and option.flags:
            settings.update(required=True, default=None)
        if option.choices:
            settings["choices"] = option.choices
        if option.metavar:
            settings["metavar"] = option.metavar
        if option.positional and not option.flags:
            p.add_argument(option.name, **settings)
        else:
            p.add_argument(*(option.flags or ("--" + option.name.replace("_", "-"),)), dest=option.name, **settings)
    p.set_defaults(func=_cmd_tokenize)


def _cmd_tokenize(args: argparse.Namespace) -> int:
    from . import tokenize

    try:
        arguments = {o.name: chat_settings_of(args) if o.kind is ChatSettings else getattr(args, o.name)
                     for o in OPTIONS if o.flags is not None}
    except ValueError as exc:  # a --chat-option without --chat, or malformed
        print(exc, file=sys.stderr)
        return 1
    try:
        summary = tokenize(**arguments)
        print(summary.line())  # a Ctrl-C here too is one line, not a traceback
    except CorpusError as exc:
        print(exc, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"fennimar: {INTERRUPTED}", file=sys.stderr)
        return 128 + signal.SIGINT
    return 0
