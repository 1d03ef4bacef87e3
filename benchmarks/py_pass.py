"""One steady pass through the Python module, for callgrind to count.

Usage: python benchmarks/py_pass.py ENCODING FILE [WARM_FILE ...] [--op encode_ordinary|count|encode]
                                    [--bytes N] [--corpus DIR]

A fresh tokenizer encodes the first N bytes (default 1 MB) of each WARM_FILE, then of FILE once,
and drops the result, as a long job meeting new text does. Files are named as in the shared corpus.
What the Python layer adds to the C++ pass (`benchmarks/cpp/encode_bench`) is the text's
conversion, the result list and its release; count the measured call alone with

  valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.out \\
      --toggle-collect=functools_reduce --toggle-collect=py_list_clear \\
      python benchmarks/py_pass.py cl100k_base en.txt zh.txt code.txt

The module is stripped, so the measured call is made through `functools.reduce` and its list
emptied by `list.clear()` (which releases the items as the list's release would): two functions of
the interpreter that nothing else here calls. PYTHONPATH=build/dev counts the developer build's
module. Prints the number of ids, so that two builds can be checked to agree.
"""

from __future__ import annotations

import argparse
import functools
import sys
from pathlib import Path

from fennimar import Tokenizer

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from repo_paths import corpus_dir  # noqa: E402


def prefix(path: Path, n: int) -> str:
    """The first n bytes of a UTF-8 file, cut back to a whole character."""
    return path.read_bytes()[:n].decode("utf-8", errors="ignore")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("encoding")
    ap.add_argument("file")
    ap.add_argument("warm", nargs="*")
    ap.add_argument("--op", default="encode_ordinary", choices=["encode_ordinary", "count", "encode"])
    ap.add_argument("--bytes", type=int, default=1 << 20)
    ap.add_argument("--corpus", type=Path, default=corpus_dir())
    args = ap.parse_args()

    tok = Tokenizer(args.encoding)
    op = getattr(tok, args.op)
    for name in args.warm:
        op(prefix(args.corpus / name, args.bytes))
    text = prefix(args.corpus / args.file, args.bytes)
    result = functools.reduce(lambda _, t: op(t), [text], None)
    n = result if isinstance(result, int) else len(result)
    if isinstance(result, list):
        result.clear()
    print(n)
    return 0


if __name__ == "__main__":
    sys.exit(main())
