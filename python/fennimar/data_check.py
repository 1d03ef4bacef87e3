"""Before an encoding is loaded: its data in place (fetched on first use) and intact.

`get_encoding` runs these in every process that opens an encoding, so this
module and what it imports stay light: the fetch machinery (archives,
clients, HTTP) is imported only when something has to be fetched.
"""

from __future__ import annotations

import os
import sys
import threading
from collections.abc import Callable

from .catalog import PRODUCTS, canonical_name
from .integrity import verify_pinned_files

_PACKAGE_TABLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tables")


def _tables_current(directory: str) -> bool:
    """Whether the data directory holds the Unicode tables this package ships, byte for byte."""
    try:
        names = [n for n in os.listdir(_PACKAGE_TABLES) if n.endswith(".bin")]
    except OSError:
        return True  # a package built without tables copies nothing
    for name in names:
        try:
            with open(os.path.join(_PACKAGE_TABLES, name), "rb") as ours, open(os.path.join(directory, name), "rb") as theirs:
                if ours.read() != theirs.read():
                    return False
        except OSError:
            return False
    return True


def ensure_encoding(name: str, directory: str | os.PathLike[str]) -> None:
    """Makes sure a fetchable encoding's files are in `directory`, fetching them on first use.

    Imported and unknown names are left to the module, which reports them.
    """
    product = PRODUCTS.get(canonical_name(name))
    if product is None:
        return
    given, directory = directory, os.fspath(directory)
    if os.path.isdir(directory) and not _tables_current(directory):
        from pathlib import Path

        from .unicode_tables import install_tables

        try:
            install_tables(Path(directory))
        except OSError:
            pass  # a read-only data directory keeps its tables; the module reports a missing one
    if all(os.path.isfile(os.path.join(directory, f)) for f in product.files):
        return
    print(f"fennimar: fetching the data of {name} into {directory} (first use)", file=sys.stderr)
    from . import fetch

    fetch.fetch([name], given)


def verify_encoding_files(
    name: str, directory: str | os.PathLike[str], before_hashing: Callable[[], None] | None = None
) -> None:
    """Checks a fetchable encoding's files against their pins, once per file change.

    Raises integrity.DataFileError naming a damaged file and the fetch that repairs it.
    """
    product = PRODUCTS.get(canonical_name(name))
    if product is None:
        return
    directory = os.fspath(directory)
    repair = f"python -m fennimar fetch {product.name} --data-dir {directory}"
    verify_pinned_files(directory, product.files, repair, before_hashing)


def start_verification(name: str, directory: str | os.PathLike[str]) -> Callable[[], None]:
    """Starts verify_encoding_files on another thread; returns the function that
    waits for it and raises what it raised.

    Hashing gives up the interpreter lock, so the check runs beside the
    tokenizer's construction (which holds it) instead of before it: a fresh
    process is ready in the longer of the two times rather than their sum.
    The caller goes on only once the first hashing has begun (or nothing
    needs hashing): the reading before it needs the lock, which the
    construction would hold until its end.
    """
    if PRODUCTS.get(canonical_name(name)) is None:
        return lambda: None
    failure: list[BaseException] = []
    hashing = threading.Event()

    def run() -> None:
        try:
            verify_encoding_files(name, directory, hashing.set)
        except BaseException as exc:  # handed to the waiting thread
            failure.append(exc)
        finally:
            hashing.set()

    thread = threading.Thread(target=run, name="fennimar-verify", daemon=True)
    thread.start()
    hashing.wait()

    def wait() -> None:
        thread.join()
        if failure:
            raise failure[0]

    return wait
