"""Inputs and outputs in object stores (s3://, gs://, hf://) beside local paths.

A URI becomes an `ObjectPath`, which offers the few pathlib operations a job
uses (a name, a child, stat, read, delete) on an fsspec file system; plain
paths and file:// URIs stay `pathlib.Path`s and keep every local guarantee.
fsspec is the one library behind every scheme: it has S3 and its compatibles
(s3fs, configured by the standard AWS_* environment), GCS (gcsfs) and the
Hugging Face hub (huggingface_hub), with globs on all of them.

An object appears under its final name only when complete: a shard is
written to a local temporary file and uploaded by `put_file`, a single PUT or
a multipart upload completed last (and aborted on failure), so a killed
upload is never visible. The manifest is one PUT. The output's lock is in
object_lock.py.
"""

from __future__ import annotations

import contextlib
import glob
import io
import json
import os
import re
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path, PurePosixPath
from urllib.parse import unquote, urlsplit

from ..writers import write_atomically
from .errors import CorpusError

# The extra that installs each scheme's library.
EXTRAS = {"s3": ("s3fs", "s3"), "gs": ("gcsfs", "gcs"), "hf": ("huggingface_hub", "hf")}

BUCKET_SCHEMES = ("s3", "gs")
# Other names of the same stores (Hadoop's s3a://): a URI is known by its store's
# one name, so that s3a://b/x and s3://b/x are the same object everywhere a job
# compares them (the output inside an input, an input given twice).
SCHEME_ALIASES = {"s3a": "s3", "gcs": "gs"}
READ_BUFFER_BYTES = 1 << 20

_stores: dict[tuple, object] = {}
_storage_options: dict[str, object] = {}


# The environment that configures the stores' libraries (AWS_ENDPOINT_URL, AWS_ACCESS_KEY_ID, ...).
ENVIRONMENT_PREFIXES = ("AWS_", "GOOGLE_", "HF_")


def set_storage_options(options: dict[str, object], environment: dict[str, str] | None = None) -> None:
    """Options given to every object store's file system (`--storage-option KEY=VALUE`),
    and the job's store environment in a worker that did not inherit it (a fork
    server started before it was set, a Ray node)."""
    _storage_options.clear()
    _storage_options.update(options)
    changed = {k: v for k, v in (environment or {}).items() if os.environ.get(k) != v}
    if changed:
        os.environ.update(changed)
        _stores.clear()  # file systems made with the old environment
    for fs in _stores.values():
        # Listings cached by an earlier job in this process miss what other processes wrote since.
        with contextlib.suppress(Exception):
            fs.invalidate_cache()


# Names of settings that hold credentials, or name a file that holds them: never sent
# to another machine. Matched at every depth (client_kwargs={"aws_secret_access_key": ...}).
_SECRET_NAME = re.compile(
    r"secret|token|passw|passphrase|credential|session|access_key|account_key|private|auth|api_?key|"
    r"connection_string|sas|cookie|key_?file|ssl_key|^key$|^user(name)?$",
    re.IGNORECASE)
# The user-info part of a URL ("https://USER:PASSWORD@host/"), wherever a value holds one.
_URL_USER_INFO = re.compile(r"(?P<scheme>\b[A-Za-z][A-Za-z0-9+.-]*://)[^/?#\s]*@")


def without_secrets(settings):
    """`settings` (storage options or environment) without credentials: entries
    with a credential's name are left out at every depth of dicts and lists, and
    URLs lose their user-info part."""
    if isinstance(settings, dict):
        return {k: without_secrets(v) for k, v in settings.items()
                if not (isinstance(k, str) and _SECRET_NAME.search(k))}
    if isinstance(settings, (list, tuple)):
        return type(settings)(without_secrets(v) for v in settings)
    if isinstance(settings, str):
        return _URL_USER_INFO.sub(r"\g<scheme>", settings)
    return settings


def holds_secrets(settings) -> bool:
    """Whether `without_secrets` would leave anything of `settings` out."""
    return without_secrets(settings) != settings


def storage_environment() -> dict[str, str]:
    return {k: v for k, v in os.environ.items() if k.startswith(ENVIRONMENT_PREFIXES)}


def storage_options() -> dict[str, object]:
    return dict(_storage_options)


def parse_storage_options(items) -> dict[str, object]:
    """KEY=VALUE strings as a dict. A VALUE stays a string unless it is a JSON
    object, array or boolean ({...}, [...], true, false): "12345678" is a key,
    not a number. Options whose file system declares a number are made numbers
    when the file system is made (`typed_options`)."""
    options = {}
    for item in items or ():
        key, sep, value = str(item).partition("=")
        if not sep or not key:
            raise CorpusError(f"fennimar: --storage-option takes KEY=VALUE, not {item!r}")
        options[key] = value
        if value.strip()[:1] in ("{", "[") or value.strip() in ("true", "false"):
            try:
                options[key] = json.loads(value)
            except ValueError as exc:
                raise CorpusError(f"fennimar: --storage-option {key}: {value!r} is not valid JSON ({exc})") from None
    return options


def typed_options(cls, options: dict[str, object]) -> dict[str, object]:
    """`options` with each string value whose option the file system class `cls`
    declares as a number or a boolean (by its default value, in its constructor
    or as a class attribute: s3fs's `retries = 5`) made one; a CorpusError
    naming the option when the string is no such value."""
    import inspect

    try:
        parameters = inspect.signature(cls.__init__).parameters
    except (TypeError, ValueError):
        parameters = {}
    typed = dict(options)
    for key, value in options.items():
        if not isinstance(value, str):
            continue
        parameter = parameters.get(key)
        default = parameter.default if parameter is not None else None
        if default in (None, inspect.Parameter.empty):
            default = getattr(cls, key, None)
        if isinstance(default, bool):
            if value.lower() not in ("true", "false"):
                raise CorpusError(f"fennimar: --storage-option {key} takes true or false, not {value!r}")
            typed[key] = value.lower() == "true"
        elif isinstance(default, (int, float)):
            kind = type(default)
            try:
                typed[key] = kind(value)
            except ValueError:
                what = "a whole number" if kind is int else "a number"
                raise CorpusError(f"fennimar: --storage-option {key} takes {what}, not {value!r}") from None
    return typed


def scheme_of(text: str) -> str | None:
    """The URI scheme of `text` ("s3", "file", ...), or None for a plain path."""
    head, sep, _ = text.partition("://")
    return head.lower() if sep and head.isidentifier() else None


def is_remote(item: str | os.PathLike[str]) -> bool:
    return isinstance(item, ObjectPath) or scheme_of(os.fspath(item)) not in (None, "file")


def as_path(item: str | os.PathLike[str]) -> Path | ObjectPath:
    """An ObjectPath for an object-store URI, a Path for anything else (file:// included)."""
    if isinstance(item, (Path, ObjectPath)):
        return item
    text = os.fspath(item)
    scheme = scheme_of(text)
    if scheme is None:
        return Path(text)
    if scheme == "file":
        return Path(unquote(urlsplit(text).path))
    if holds_secrets(text):
        raise CorpusError(f"fennimar: {without_secrets(text)}: a URI's user-info part (USER:PASSWORD@) is not "
                          f"taken, as it would be written into the manifest and logs; give credentials as "
                          f"--storage-option or in the store's environment")
    return ObjectPath(SCHEME_ALIASES.get(scheme, scheme), text.split("://", 1)[1].strip("/"))


def is_pattern(item: Path | ObjectPath) -> bool:
    """Whether an input names its files by a glob: it holds *, ? or [ and no file
    or object has that very name. A name that exists is that file, whatever its
    characters ("br[1].jsonl"); to match a glob character itself in a pattern,
    put it in brackets ("br[[]1].jsonl*")."""
    if isinstance(item, ObjectPath):
        return glob.has_magic(item.key) and not item.is_file()
    return glob.has_magic(os.fspath(item)) and not os.path.lexists(item)


def save_whole(path: Path | ObjectPath, data: bytes) -> None:
    """Writes a job's file (its manifest, a trainer's file) so that it is whole or
    not there at all: a local file through a temporary file and a rename, an
    object with one PUT. A failure is a CorpusError saying the job can resume."""
    resume = "(finished shards are kept; run the same command again to resume)"
    try:
        if isinstance(path, ObjectPath):
            path.write_bytes(data)
        else:
            write_atomically(path, data)
    except CorpusError as exc:
        raise CorpusError(f"{exc} {resume}") from None
    except OSError as exc:
        raise CorpusError(f"fennimar: cannot save {path}: {exc.strerror or exc} {resume}") from None


def open_input(path: Path | ObjectPath):
    """A buffered, seekable binary reader of a local file or an object."""
    return open(path, "rb") if isinstance(path, Path) else path.open()


def _filesystem(scheme: str):
    key = (scheme, json.dumps(_storage_options, sort_keys=True, default=str))
    fs = _stores.get(key)
    if fs is None:
        library, extra = EXTRAS.get(scheme, (None, None))
        try:
            import fsspec

            fs = fsspec.filesystem(scheme, **typed_options(fsspec.get_filesystem_class(scheme), _storage_options))
        except ImportError:
            needed = library or "fsspec"
            hint = f"pip install 'fennimar[{extra}]'" if extra else f"install the fsspec library for {scheme}://"
            raise CorpusError(f"fennimar: {scheme}:// needs {needed}: {hint}") from None
        except CorpusError:
            raise
        except ValueError as exc:  # an unknown protocol
            raise CorpusError(f"fennimar: unknown storage scheme {scheme}:// ({exc})") from None
        except Exception as exc:  # noqa: BLE001 - a bad storage option, named by the library
            raise CorpusError(f"fennimar: cannot use {scheme}:// with the storage options given: "
                              f"{without_secrets(' '.join(str(exc).split()))}") from None
        _stores[key] = fs
    return fs


def describe(exc: BaseException) -> str:
    """One line about a storage error, without the library's traceback or newlines,
    nor the user-info part of a URL the library may have quoted."""
    if isinstance(exc, FileNotFoundError):
        text = str(exc) or "not found"
        text = "not found" if text.strip("'\"").count("/") and " " not in text else text
    elif isinstance(exc, PermissionError):
        text = f"access denied ({exc})"
    else:
        text = " ".join(f"{type(exc).__name__}: {exc}".split())
    return without_secrets(text)


class PreconditionFailed(Exception):
    """A conditional write found the object not in the state it required."""


class ConditionalWritesUnsupported(Exception):
    """The store cannot write an object only if it is absent or unchanged."""


def _s3_error_code(exc: BaseException) -> str | None:
    """The S3 error code ("PreconditionFailed", ...) behind an s3fs error."""
    for error in (exc, exc.__cause__, exc.__context__):
        response = getattr(error, "response", None)
        if isinstance(response, dict):
            error_info = response.get("Error", {})
            code = error_info.get("Code")
            if code:
                return str(code)
            status = response.get("ResponseMetadata", {}).get("HTTPStatusCode")
            if status:
                return str(status)
    return None


@dataclass(frozen=True)
class ObjectStat:
    st_size: int
    etag: str | None  # identifies the object's content, where the store gives one
    st_mtime_ns: None = None
    modified: float | None = None  # when it was written, by the store's clock (seconds since 1970)


def _modified(info: dict) -> float | None:
    """An object's modification time from a file system's info, when it gives one."""
    value = info.get("LastModified") or info.get("updated") or info.get("mtime")
    if isinstance(value, str):
        with contextlib.suppress(ValueError):
            value = datetime.fromisoformat(value)
    if isinstance(value, datetime):
        return value.timestamp()
    return float(value) if isinstance(value, (int, float)) else None


@dataclass(frozen=True)
class ObjectPath:
    """An object (or prefix) in an object store: "s3://bucket/key"."""

    scheme: str
    key: str  # "bucket/key", no leading or trailing slash

    def __str__(self) -> str:
        return f"{self.scheme}://{self.key}"

    def __truediv__(self, name: str) -> ObjectPath:
        return ObjectPath(self.scheme, f"{self.key}/{name}".strip("/"))

    @property
    def name(self) -> str:
        return PurePosixPath(self.key).name

    @property
    def parent(self) -> ObjectPath:
        return ObjectPath(self.scheme, str(PurePosixPath(self.key).parent))

    @property
    def posix(self) -> PurePosixPath:
        """The key as a path below the store's root, for naming outputs after inputs."""
        return PurePosixPath("/" + self.key)

    @property
    def fs(self):
        return _filesystem(self.scheme)

    def error(self, doing: str, exc: BaseException) -> CorpusError:
        return CorpusError(f"fennimar: cannot {doing} {self}: {describe(exc)}")

    def stat(self, fresh: bool = False) -> ObjectStat:
        """Size and ETag; `fresh` asks the store itself rather than a listing cached in this process."""
        try:
            info = self.fs.info(str(self), refresh=True) if fresh else self.fs.info(str(self))
        except Exception as exc:  # noqa: BLE001 - every store error becomes one line naming the URI
            raise self.error("read", exc) from None
        if info.get("type") == "directory":
            raise CorpusError(f"fennimar: {self} is a prefix, not an object")
        etag = info.get("ETag") or info.get("etag") or info.get("md5Hash") or info.get("blob_id")
        return ObjectStat(int(info["size"]), str(etag).strip('"') if etag else None, modified=_modified(info))

    def exists(self) -> bool:
        try:
            return bool(self.fs.exists(str(self)))
        except Exception as exc:  # noqa: BLE001
            raise self.error("reach", exc) from None

    def is_file(self) -> bool:
        """Whether an object (not a prefix) has this very name."""
        try:
            return bool(self.fs.isfile(str(self)))
        except Exception as exc:  # noqa: BLE001
            raise self.error("reach", exc) from None

    def open(self) -> io.BufferedReader:
        """The object for reading (buffered, seekable); any error while reading is a
        CorpusError naming it."""
        try:
            return io.BufferedReader(_ObjectReader(self, self.fs.open(str(self), "rb")), READ_BUFFER_BYTES)
        except Exception as exc:  # noqa: BLE001
            raise self.error("read", exc) from None

    def read_bytes(self) -> bytes:
        """The whole object; FileNotFoundError when there is none."""
        try:
            return self.fs.cat_file(str(self))
        except FileNotFoundError:
            raise
        except Exception as exc:  # noqa: BLE001
            raise self.error("read", exc) from None

    def write_bytes(self, data: bytes) -> None:
        """One PUT: the object appears whole or not at all."""
        try:
            self.fs.pipe_file(str(self), data)
        except Exception as exc:  # noqa: BLE001
            raise self.error("write", exc) from None

    def write_if(self, data: bytes, *, absent: bool = False, etag: str | None = None) -> str:
        """One PUT that happens only while the object is absent (`absent`) or still
        has the ETag `etag`; returns the new ETag. Raises PreconditionFailed when
        the object is not so, and ConditionalWritesUnsupported where the store has
        no conditional writes (only S3 and its compatibles have them here)."""
        if self.scheme != "s3" or not hasattr(self.fs, "call_s3"):
            raise ConditionalWritesUnsupported(str(self))
        bucket, _, key = self.key.partition("/")
        condition = {"IfNoneMatch": "*"} if absent else {"IfMatch": etag}
        try:
            answer = self.fs.call_s3("put_object", Bucket=bucket, Key=key, Body=data, **condition)
        except Exception as exc:  # noqa: BLE001
            code = _s3_error_code(exc)
            # An If-Match on an object deleted since is answered "no such key".
            if code in ("PreconditionFailed", "ConditionalRequestConflict", "412", "409", "NoSuchKey", "404"):
                raise PreconditionFailed(str(self)) from None
            if code in ("NotImplemented", "501"):
                raise ConditionalWritesUnsupported(str(self)) from None
            raise self.error("write", exc) from None
        finally:
            with contextlib.suppress(Exception):
                self.fs.invalidate_cache(str(self.parent))
        return str(answer.get("ETag", "")).strip('"')

    def upload(self, local: Path) -> None:
        """Puts a finished local file under this name (a multipart upload is completed last)."""
        try:
            self.fs.put_file(str(local), str(self))
        except Exception as exc:  # noqa: BLE001
            raise self.error("write", exc) from None

    def unlink(self, missing_ok: bool = False) -> None:
        try:
            self.fs.rm_file(str(self))
        except FileNotFoundError:
            if not missing_ok:
                raise
        except Exception as exc:  # noqa: BLE001
            raise self.error("delete", exc) from None
        with contextlib.suppress(Exception):
            self.fs.invalidate_cache(str(self.parent))

    def unlink_below(self) -> None:
        """Deletes every object below this prefix (many at once where the store can)."""
        names = sorted(self.names_below())
        if names:
            try:
                self.fs.rm([str(self / name) for name in names])
            except FileNotFoundError:
                pass
            except Exception as exc:  # noqa: BLE001
                raise self.error("delete", exc) from None
        with contextlib.suppress(Exception):
            self.fs.invalidate_cache(str(self))

    def names_below(self) -> set[str]:
        """The names, relative to this prefix, of every object below it (one listing)."""
        try:
            found = self.fs.find(str(self))
        except FileNotFoundError:
            return set()
        except Exception as exc:  # noqa: BLE001
            raise self.error("list", exc) from None
        root = self.key + "/"
        return {key[len(root):] for key in (name.strip("/") for name in found) if key.startswith(root)}

    def names_matching(self, pattern: str) -> list[str]:
        """The names, relative to this prefix, of the objects below it that `pattern` matches."""
        return [match.key[len(self.key) + 1:] for match in (self / pattern).glob()]

    def glob(self) -> list[ObjectPath]:
        """The objects this path, read as a glob pattern, matches (sorted)."""
        try:
            found = self.fs.glob(str(self), detail=True)
        except Exception as exc:  # noqa: BLE001
            raise self.error("list", exc) from None
        return [ObjectPath(self.scheme, name.strip("/")) for name, info in sorted(found.items())
                if info.get("type") != "directory"]

    def prefix(self) -> ObjectPath:
        """The part of a glob pattern before its first wildcard, up to a "/"."""
        head = self.key
        for i, c in enumerate(head):
            if c in "*?[":
                head = head[:i].rsplit("/", 1)[0]
                break
        return ObjectPath(self.scheme, head)

    def contains(self, other: ObjectPath) -> bool:
        """Whether `other` is this path or below it."""
        return other.scheme == self.scheme and (other.key == self.key or other.key.startswith(self.key + "/"))

    def abort_uploads(self) -> None:
        """Aborts the unfinished multipart uploads below this prefix (S3): a killed
        job's uploads, which would otherwise be kept, and billed, by the store."""
        list_uploads = getattr(self.fs, "list_multipart_uploads", None)
        if list_uploads is None:
            return
        bucket, _, prefix = self.key.partition("/")
        below = prefix + "/" if prefix else ""  # an output at the bucket's root holds every key
        with contextlib.suppress(Exception):  # a store without the call, or no right to list: nothing to abort
            for upload in list_uploads(bucket):
                if upload.get("Key", "").startswith(below):
                    self.fs.abort_mpu(bucket, upload["Key"], upload["UploadId"])

    def check_writable(self) -> None:
        """Writes and deletes a probe object: a missing bucket, wrong credentials or no
        permission to write show here, before any work."""
        probe = self / ".fennimar-write-test.partial"
        bucket = self.key.split("/", 1)[0]
        try:
            # Some S3 compatibles create a missing bucket on the first write: a typo would go unnoticed.
            if self.scheme in BUCKET_SCHEMES and not self.fs.exists(bucket):
                raise FileNotFoundError(f"no bucket {bucket}")
            self.fs.pipe_file(str(probe), b"")
            self.fs.rm_file(str(probe))
        except Exception as exc:  # noqa: BLE001
            raise CorpusError(f"fennimar: cannot write into the output {self}: {describe(exc)}") from None


class _ObjectReader(io.RawIOBase):
    """An object store's file, its errors (connection lost, object deleted) turned
    into one-line CorpusErrors that name the object."""

    def __init__(self, path: ObjectPath, file):
        self.path = path
        self._file = file

    def _guarded(self, call, *args):
        try:
            return call(*args)
        except Exception as exc:  # noqa: BLE001
            raise self.path.error("read", exc) from None

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        data = self._guarded(self._file.read, len(buffer))
        buffer[: len(data)] = data
        return len(data)

    def read(self, size: int = -1) -> bytes:
        return self._guarded(self._file.read, size)

    def seek(self, offset: int, whence: int = 0) -> int:
        return self._guarded(self._file.seek, offset, whence)

    def tell(self) -> int:
        return self._file.tell()

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self._file.close()
        super().close()


def process_is_alive(pid: int) -> bool:
    """Whether a process of this machine has the id `pid`."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # someone else's
        return True
    return True
