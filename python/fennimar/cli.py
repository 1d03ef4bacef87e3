"""Subcommands of the command line that work on texts and ids."""

from __future__ import annotations

import argparse
import sys


class _Progress:
    """A one-line progress bar on standard error, shown only on a terminal."""

    def __init__(self, total: int | None):
        self.total = total
        self.done = 0
        self.enabled = bool(total) and sys.stderr.isatty()

    def advance(self, n: int) -> None:
        self.done += n
        if self.enabled:
            frac = min(1.0, self.done / self.total)
            bar = "#" * int(frac * 40)
            sys.stderr.write(f"\r[{bar:<40}] {frac:6.1%} {self.done / 1e6:,.1f} MB")
            sys.stderr.flush()

    def close(self) -> None:
        if self.enabled:
            sys.stderr.write("\n")


def _encode_stream(tok, f, total: int | None, count_only: bool, with_special: bool, chunk_bytes: int):
    """Encodes a binary stream chunk by chunk; yields id arrays (or counts)."""
    from .stream import iter_chunks

    progress = _Progress(total)
    group: list[bytes] = []

    def flush():
        tokens, offsets = tok.encode_batch(group, with_special=with_special)
        progress.advance(sum(len(c) for c in group))
        group.clear()
        return tokens

    try:
        for chunk in iter_chunks(f, chunk_bytes):
            group.append(chunk)
            if len(group) >= 4:
                tokens = flush()
                yield len(tokens) if count_only else tokens
        if group:
            tokens = flush()
            yield len(tokens) if count_only else tokens
    finally:
        progress.close()


def _cmd_encode(args: argparse.Namespace) -> int:
    import io
    import os

    from . import get_encoding

    tok = get_encoding(args.encoding)
    if args.file:
        f = open(args.file, "rb")
        total = os.path.getsize(args.file)
    elif args.text is not None:
        f = io.BytesIO(os.fsencode(args.text))
        total = None
    else:
        f = sys.stdin.buffer
        total = None
    with f:
        results = _encode_stream(tok, f, total, args.count, args.allow_special, args.chunk_bytes)
        if args.count:
            print(sum(results))
        else:
            out = sys.stdout
            first = True
            for tokens in results:
                if len(tokens):
                    out.write(("" if first else " ") + " ".join(map(str, tokens.tolist())))
                    first = False
            out.write("\n")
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
        p.add_argument("--allow-special", action="store_true", help="encode special-token strings as their ids")
        p.add_argument("--chunk-bytes", type=int, default=4 << 20, help=argparse.SUPPRESS)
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
    from .corpus.cli import add_tokenize_parser

    add_tokenize_parser(sub)
