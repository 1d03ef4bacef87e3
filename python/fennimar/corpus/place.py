"""Where a job's files live: the one seam between the job and its storage.

An input or an output is a `Place`: a local path (`LocalPath`, local_place.py)
or an object in an object store (`ObjectPath`, object_place.py). The job, its
tasks, the manifest and the rules of what may be replaced ask a place what
they need (its files, a file's identity, to publish a finished file, the
output's lock) and never ask which kind it is: a new kind of storage is one
new class with the methods of `Place` and a line in `place_of`.

The two kinds differ in what they can promise, and each keeps its own
guarantees: a local file is put in place by a rename in its directory, the
output is locked by flock, a file is the same file by device and inode, and
an input is known by its size and modification time or the sha256 of its
bytes; an object appears whole by one upload, the lock is an object written
conditionally, and an input is known by its ETag.

Local paths do not go through fsspec: its local file system has no flock and
no rename into place that the job could count on, and its file objects cost
a Python call per read that pathlib and pyarrow's native files do not.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Protocol
from urllib.parse import unquote, urlsplit

from .errors import CorpusError
from .local_place import LocalPath
from .object_place import ObjectPath

RESUME_HINT = "(finished shards are kept; run the same command again to resume)"


class Place(Protocol):
    """What a job asks of a place: a file or a directory of one kind of storage.

    Beside these, every place has the pathlib operations the job uses: `name`,
    `parent`, `/ name`, `stat()` (`st_size`), `exists()`, `is_file()`,
    `read_bytes()`, `unlink(missing_ok)`, `resolve()` and `str()`.
    """

    # ---- an input

    def expand(self, output: Place | None, is_input) -> list[Place]:
        """The input files this names (itself, or what it matches as a glob, kept when
        `is_input(name)`), never one inside `output`; CorpusError when there is none."""
        raise NotImplementedError

    @property
    def tree_path(self):
        """Where the file sits in its tree of folders (a PurePath), for naming outputs after inputs."""
        raise NotImplementedError

    def open_read(self):
        """A buffered, seekable binary reader."""
        raise NotImplementedError

    def arrow_source(self):
        """A context manager giving what pyarrow reads the file from fastest."""
        raise NotImplementedError

    def input_stamp(self, span) -> dict:
        """The identity of the part `span` of this input, as a task record keeps it:
        input_bytes, input_mtime_ns, input_sha256, input_etag."""
        raise NotImplementedError

    def still_as_stamped(self, stamp: dict) -> bool:
        """Whether the input is still the one `stamp` describes (read after a task read it)."""
        raise NotImplementedError

    def matches_record(self, record, span) -> bool:
        """Whether the input, or its part `span`, is the one the task record `record` was made from."""
        raise NotImplementedError

    def holds_recorded(self, recorded: dict) -> bool:
        """Whether this file is the one recorded ({"bytes", "sha256"[, "etag"]})."""
        raise NotImplementedError

    def identity(self):
        """What makes two names the same file (None when there is none); a file
        the job would write is refused when it is one of the inputs."""
        raise NotImplementedError

    # ---- an output directory

    output_noun: str  # what a message calls the output

    def prepare_output(self) -> None:
        """Makes sure the job can write here, before any work (CorpusError when not)."""
        raise NotImplementedError

    def lock(self):
        """The lock that lets one job at a time write here (storage.OutputLock)."""
        raise NotImplementedError

    def log(self, name: str):
        """The manifest's log here: `append(stem, line)`, `lines()`, `clear()`."""
        raise NotImplementedError

    def names_matching(self, pattern: str) -> list[str]:
        """The names, relative to here, of the existing files `pattern` (a glob) matches, sorted."""
        raise NotImplementedError

    def existing(self, targets: list[Place]) -> set[Place]:
        """Those of `targets` (below here) that exist."""
        raise NotImplementedError

    def contains(self, path: Place) -> bool:
        """Whether `path`, however reached, is below here."""
        raise NotImplementedError

    def regular_files(self, names: list[str]) -> list[Place]:
        """The existing files of `names`; CorpusError when one is not a regular file."""
        raise NotImplementedError

    def staging(self):
        """A context manager giving the local directory a task writes its files in."""
        raise NotImplementedError

    def publish(self, parts: list[tuple[Path, str]], check) -> dict[str, dict]:
        """Puts each finished file (a local temporary, the name it goes under here) in
        place, calling `check` (the lock's) before they go; returns what to add to
        each file's record by name."""
        raise NotImplementedError

    def remove_partials(self, whole_file_names: tuple[str, ...]) -> None:
        """Deletes what an interrupted run left under temporary names."""
        raise NotImplementedError

    # ---- a file of the output

    def save_whole(self, data: bytes) -> None:
        """Writes the file so that it is whole or not there at all."""
        raise NotImplementedError


def scheme_of(text: str) -> str | None:
    """The URI scheme of `text` ("s3", "file", ...), or None for a plain path."""
    head, sep, _ = text.partition("://")
    return head.lower() if sep and head.isidentifier() else None


def place_of(item: str | os.PathLike[str] | Place, storage_options: dict | None = None) -> Place:
    """The place `item` names: a LocalPath for a path or a file:// URI, an
    ObjectPath (with `storage_options` for its store) for any other URI."""
    if isinstance(item, (LocalPath, ObjectPath)):
        return item
    text = os.fspath(item)
    scheme = scheme_of(text)
    if scheme is None:
        return LocalPath(text)
    if scheme == "file":
        return LocalPath(unquote(urlsplit(text).path))
    return ObjectPath.from_uri(text, storage_options or {})


def save_whole(path: Place, data: bytes) -> None:
    """`path.save_whole(data)`; a failure is one line saying the job can resume."""
    try:
        path.save_whole(data)
    except CorpusError as exc:
        raise CorpusError(f"{exc} {RESUME_HINT}") from None
    except OSError as exc:
        raise CorpusError(f"fennimar: cannot save {path}: {exc.strerror or exc} {RESUME_HINT}") from None
