"""What the places (place.py) share, and the object stores' side of them: the
output lock's interface; the stores' file systems (fsspec, one per scheme and
settings), the settings a job gives them (`--storage-option KEY=VALUE`,
beside the store's usual environment), the credentials among those settings
that must never be written down or sent to another machine, and one-line
messages for the stores' errors.
"""

from __future__ import annotations

import contextlib
import io
import json
import os
import re
from datetime import datetime

from .errors import CorpusError

# The extra that installs each scheme's library.
EXTRAS = {"s3": ("s3fs", "s3"), "gs": ("gcsfs", "gcs"), "hf": ("huggingface_hub", "hf")}
# The environment that configures the stores' libraries (AWS_ENDPOINT_URL, AWS_ACCESS_KEY_ID, ...).
ENVIRONMENT_PREFIXES = ("AWS_", "GOOGLE_", "HF_")
LOCK_NAME = ".fennimar.lock"


class OutputLock:
    """One job at a time in an output, whatever holds it (flock in local_place.py,
    an object in object_lock.py). `guard()` is what travels with each task: its
    `check(output)` raises CorpusError once the job may no longer write."""

    def acquire(self) -> None:
        raise NotImplementedError

    def release(self) -> None:
        raise NotImplementedError

    def guard(self):
        raise NotImplementedError

    def check(self) -> None:
        self.guard().check(self.output)

    def __enter__(self) -> OutputLock:
        self.acquire()
        return self

    def __exit__(self, *exc_info) -> None:
        self.release()


def process_is_alive(pid: int) -> bool:
    """Whether a process of this machine has the id `pid`."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # someone else's
        return True
    return True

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


# File systems by scheme, options and store environment: a cache of clients, shared by the jobs of a process.
_stores: dict[tuple, object] = {}


def storage_environment() -> dict[str, str]:
    """The store settings of this process's environment, for a worker that did not inherit them."""
    return {k: v for k, v in os.environ.items() if k.startswith(ENVIRONMENT_PREFIXES)}


def adopt_environment(environment: dict[str, str]) -> None:
    """Sets the job's store environment in a worker process an engine started (a
    fork server's child, a Ray worker), which may not have inherited it. Never
    called in the process that called tokenize(): its environment is the job's."""
    os.environ.update({k: v for k, v in environment.items() if os.environ.get(k) != v})


def forget_listings() -> None:
    """Drops the listings the cached file systems hold: those of an earlier job or
    task in this process miss what other processes wrote since."""
    for fs in _stores.values():
        with contextlib.suppress(Exception):
            fs.invalidate_cache()


def filesystem(scheme: str, options: dict):
    key = (scheme, json.dumps(options, sort_keys=True, default=str), json.dumps(storage_environment(), sort_keys=True))
    fs = _stores.get(key)
    if fs is None:
        library, extra = EXTRAS.get(scheme, (None, None))
        try:
            import fsspec

            fs = fsspec.filesystem(scheme, **typed_options(fsspec.get_filesystem_class(scheme), options))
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


def modified_time(info: dict) -> float | None:
    """An object's modification time from a file system's info, when it gives one."""
    value = info.get("LastModified") or info.get("updated") or info.get("mtime")
    if isinstance(value, str):
        with contextlib.suppress(ValueError):
            value = datetime.fromisoformat(value)
    if isinstance(value, datetime):
        return value.timestamp()
    return float(value) if isinstance(value, (int, float)) else None


class ObjectReader(io.RawIOBase):
    """An object store's file, its errors (connection lost, object deleted) turned
    into one-line CorpusErrors that name the object."""

    def __init__(self, path, file):  # path: an ObjectPath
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
