"""`fennimar clean`: removing the compiled files no build in use here needs.

Every build names its compiled files after itself ("<encoding>@<release>-f<format>-<bits>.fmc"),
so installs of several releases share one data directory without rewriting
each other's files. Nothing removes the files of another build on its own:
that build may still be installed in another environment. This command
removes, when asked, every compiled file that is not this build's, and this
build's files of encodings that are gone from the data directory. Another
build that still uses the directory writes its files again on its next load.
"""

from __future__ import annotations

import os
from typing import NamedTuple

from _fennimar import _compiled_file_suffix

from .catalog import builtin

COMPILED_EXTENSION = ".fmc"


class Cleaning(NamedTuple):
    stale: list[str]  # compiled files no build here needs: removed, or to be removed
    skipped: list[str]  # entries named like compiled files that are neither files nor symbolic links


def stale_compiled_files(directory: str | os.PathLike[str]) -> Cleaning:
    """The names of the compiled files in `directory` that this build does not use.

    An entry that only looks like one (a directory, a socket, ...) is never
    removed: someone put it there on purpose, or by mistake, and it is theirs
    to look at. A symbolic link is removed as a link, never followed.
    """
    try:
        entries = sorted(os.scandir(directory), key=lambda e: e.name)
    except FileNotFoundError:
        return Cleaning([], [])
    stale, skipped = [], []
    for entry in entries:
        name = entry.name
        if not name.endswith(COMPILED_EXTENSION):
            continue
        if name.endswith(_compiled_file_suffix):
            encoding = name[: -len(_compiled_file_suffix)]
            if builtin(encoding) is not None or os.path.isfile(os.path.join(directory, f"{encoding}.enc")):
                continue  # this build's, of an encoding still here
        # else: another build's, or one from before files were named by build
        if entry.is_symlink() or entry.is_file(follow_symlinks=False):
            stale.append(name)
        else:
            skipped.append(name)
    return Cleaning(stale, skipped)


def clean(directory: str | os.PathLike[str], dry_run: bool = False) -> Cleaning:
    """Removes the stale compiled files of `directory` (unless `dry_run`); returns their names and those skipped."""
    found = stale_compiled_files(directory)
    if not dry_run:
        for name in found.stale:
            try:
                os.unlink(os.path.join(directory, name))
            except FileNotFoundError:
                pass  # removed by another clean meanwhile
    return found
