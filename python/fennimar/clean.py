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

from _fennimar import _compiled_file_suffix

from .catalog import builtin

COMPILED_EXTENSION = ".fmc"


def stale_compiled_files(directory: str | os.PathLike[str]) -> list[str]:
    """The names of the compiled files in `directory` that this build does not use."""
    try:
        names = sorted(os.listdir(directory))
    except FileNotFoundError:
        return []
    stale = []
    for name in names:
        if not name.endswith(COMPILED_EXTENSION):
            continue
        if not name.endswith(_compiled_file_suffix):
            stale.append(name)  # another build's, or one from before files were named by build
            continue
        encoding = name[: -len(_compiled_file_suffix)]
        if builtin(encoding) is None and not os.path.isfile(os.path.join(directory, f"{encoding}.enc")):
            stale.append(name)
    return stale


def clean(directory: str | os.PathLike[str], dry_run: bool = False) -> list[str]:
    """Removes the stale compiled files of `directory` (unless `dry_run`); returns their names."""
    stale = stale_compiled_files(directory)
    if not dry_run:
        for name in stale:
            try:
                os.unlink(os.path.join(directory, name))
            except FileNotFoundError:
                pass  # removed by another clean meanwhile
    return stale
