"""What a job may delete or replace in its output directory.

A job puts files only under its shards' output names and deletes only what a
manifest there records; it never writes over one of its inputs, nor over a
file that no manifest of the job records. Everything is checked before the
first file is touched, so a refused job has changed nothing.
"""

from __future__ import annotations

import os
from pathlib import Path
from stat import S_ISREG

from .errors import CorpusError
from .manifest import MANIFEST_NAME, Manifest
from .rollover import expand_file_names, is_task_file
from .storage import ObjectPath
from .trainer_files import trainer_files
from .writers import OUTPUT_SUFFIXES


def files_to_remove(manifest: Manifest, output: Path | ObjectPath) -> list[Path | ObjectPath]:
    """The existing files an old job's manifest records, for --overwrite to delete.

    Each must be a regular file inside `output` under a name the old job's
    naming could have given it; any other name makes this a CorpusError that
    names it (a manifest listing "../somewhere" deletes nothing).
    """
    fmt = manifest.output_format()
    named = [(name, stem) for stem, record in manifest.tasks.items() for name in record.files]
    named += [(name, None) for name in expand_file_names(output, manifest.writing)]
    named += [(name, name) for name in trainer_files(fmt)]
    remote = isinstance(output, ObjectPath)
    root = None if remote else os.path.realpath(output)
    existing = output.names_below() if remote else set()
    found = []
    for name, stem in named:
        path = output / name
        if not _could_be_output(fmt, name, stem) or not (remote or is_inside(root, path)):
            raise CorpusError(f"fennimar: {output / MANIFEST_NAME} lists {name!r}, which is no output file of a job "
                              f"in {output}; nothing was deleted (remove the old output yourself)")
        if remote:
            if name in existing:
                found.append(path)
            continue
        try:
            info = os.lstat(path)
        except FileNotFoundError:
            continue
        except OSError as exc:
            raise CorpusError(f"fennimar: cannot inspect {path}: {exc.strerror}") from None
        if not S_ISREG(info.st_mode):
            raise CorpusError(f"fennimar: {path} is not a regular file; nothing was deleted "
                              f"(remove the old output yourself)")
        found.append(path)
    return found


def _could_be_output(fmt: str | None, name: str, stem: str | None) -> bool:
    if fmt not in OUTPUT_SUFFIXES or not isinstance(name, str):
        return False
    if name.startswith("/") or any(part in ("", ".", "..") for part in name.split("/")):
        return False
    if name in trainer_files(fmt):
        return True
    if stem is not None:
        return is_task_file(fmt, stem, name)
    return any(name.endswith(suffix) and len(name) > len(suffix) for suffix in OUTPUT_SUFFIXES[fmt])


def is_inside(root: str, path: str | os.PathLike[str]) -> bool:
    """Whether `path`, its symbolic links resolved, is `root` (a resolved path) or below it."""
    return os.path.commonpath([root, os.path.realpath(path)]) == root


def refuse_replacing(inputs: list[Path], targets: list[Path], recorded: set[Path], output: Path) -> None:
    """Raises CorpusError when one of `targets` (files the job would write or
    delete) is one of `inputs` (the same file, by device and inode, however
    reached), or exists without being in `recorded`."""
    if isinstance(output, ObjectPath):
        _refuse_replacing_objects(inputs, targets, recorded, output)
        return
    identities = {}
    for path in inputs:
        if isinstance(path, ObjectPath):
            continue
        try:
            info = os.stat(path)
        except OSError:
            continue
        identities[(info.st_dev, info.st_ino)] = path
    for target in [*targets, output / MANIFEST_NAME]:
        try:
            info = os.stat(target)
        except OSError:
            info = None
        if info is not None and (info.st_dev, info.st_ino) in identities:
            raise CorpusError(f"fennimar: the output file {target} is the input {identities[(info.st_dev, info.st_ino)]}; "
                              f"choose another output directory")
    for target in targets:
        if target not in recorded and os.path.lexists(target):
            raise CorpusError(f"fennimar: {target} exists and is no output recorded in {output / MANIFEST_NAME}; "
                              f"move it away or choose another output directory")


def _refuse_replacing_objects(inputs: list, targets: list[ObjectPath], recorded: set, output: ObjectPath) -> None:
    """The same checks in an object store, where an object's identity is its URI."""
    sources = {str(path) for path in inputs}
    for target in [*targets, output / MANIFEST_NAME]:
        if str(target) in sources:
            raise CorpusError(f"fennimar: the output file {target} is the input {target}; choose another output")
    existing = {output / name for name in output.names_below()}
    for target in targets:
        if target not in recorded and target in existing:
            raise CorpusError(f"fennimar: {target} exists and is no output recorded in {output / MANIFEST_NAME}; "
                              f"move it away or choose another output")
