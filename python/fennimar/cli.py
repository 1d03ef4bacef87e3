"""Subcommands of the command line that work on texts and ids."""

from __future__ import annotations

import argparse
import sys


def _read_text(args: argparse.Namespace) -> str:
    if args.file:
        with open(args.file, encoding="utf-8") as f:
            return f.read()
    if args.text is not None:
        return args.text
    return sys.stdin.read()


def _cmd_encode(args: argparse.Namespace) -> int:
    from . import get_encoding

    tok = get_encoding(args.encoding)
    text = _read_text(args)
    if args.count:
        print(tok.count(text))
    else:
        print(" ".join(map(str, tok.encode_ordinary(text))))
    return 0


def _cmd_count(args: argparse.Namespace) -> int:
    args.count = True
    return _cmd_encode(args)


def _cmd_decode(args: argparse.Namespace) -> int:
    from . import get_encoding

    tok = get_encoding(args.encoding)
    raw = " ".join(args.ids) if args.ids else sys.stdin.read()
    ids = [int(x) for x in raw.replace(",", " ").split()]
    sys.stdout.write(tok.decode(ids))
    sys.stdout.write("\n")
    return 0


def _cmd_list(args: argparse.Namespace) -> int:
    from . import list_encodings

    for name in list_encodings():
        print(name)
    return 0


def add_commands(sub: argparse._SubParsersAction) -> None:
    for name, func, help_text in (
        ("encode", _cmd_encode, "print the token ids of a text"),
        ("count", _cmd_count, "print the number of tokens of a text"),
    ):
        p = sub.add_parser(name, help=help_text)
        p.add_argument("text", nargs="?", help="the text (default: standard input)")
        p.add_argument("-e", "--encoding", default="cl100k_base")
        p.add_argument("-f", "--file", help="read the text from this file")
        if name == "encode":
            p.add_argument("--count", action="store_true", help="print only the number of tokens")
        p.set_defaults(func=func)
    d = sub.add_parser("decode", help="print the text of token ids")
    d.add_argument("ids", nargs="*", help="token ids (default: standard input)")
    d.add_argument("-e", "--encoding", default="cl100k_base")
    d.set_defaults(func=_cmd_decode)
    lst = sub.add_parser("list", help="list built-in and imported encodings")
    lst.set_defaults(func=_cmd_list)
    try:
        from .data import add_fetch_command
    except ImportError:  # pragma: no cover
        pass
    else:
        add_fetch_command(sub)
    try:
        from .importer import add_import_command
    except ImportError:  # pragma: no cover
        pass
    else:
        add_import_command(sub)
