"""Command line: python -m fennimar {demo,encode,decode,count,list,fetch,import}."""

from __future__ import annotations

import argparse
import sys

SAMPLE = "fennimar splits text into tokens: 'Hello, world!' costs only a few of them. 你好，世界。"


def _cmd_demo(args: argparse.Namespace) -> int:
    from . import get_encoding, list_encodings

    text = args.text or SAMPLE
    shown = 0
    for name in list_encodings():
        try:
            tok = get_encoding(name)
        except Exception as exc:  # an encoding whose data is not available here
            print(f"{name}: not available ({exc})")
            continue
        ids = tok.encode_ordinary(text)
        print(f"{name} (n_vocab {tok.n_vocab}): {len(ids)} tokens")
        print(f"  ids:     {ids}")
        print(f"  decoded: {tok.decode(ids)}")
        shown += 1
    return 0 if shown else 1


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="fennimar", description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)

    demo = sub.add_parser("demo", help="encode a sample text with every available encoding")
    demo.add_argument("text", nargs="?", help="text to encode instead of the sample")
    demo.set_defaults(func=_cmd_demo)

    from . import cli

    cli.add_commands(sub)

    args = parser.parse_args(argv)
    try:
        return args.func(args)
    except cli.CommandError as exc:
        print(exc, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
