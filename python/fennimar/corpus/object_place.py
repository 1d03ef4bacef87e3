"""An object in an object store (s3://, gs://, hf://) as a place (place.py).

fsspec is the one library behind every scheme (s3fs, configured by the usual
AWS_* environment; gcsfs; huggingface_hub), with globs on all of them. Each
`ObjectPath` carries the job's storage options for its store's file system.

An object appears under its final name only when complete: a shard is
written to a local staging directory and uploaded, so a killed upload is
never visible. On S3 (and its compatibles) every shard goes up as a multipart
upload: it is opened, its parts are sent, the job's lock is checked, and only
then is it completed, one short request that makes the object appear. A job
that takes a lock over aborts every upload still open below the output
(object_lock.py), so a job that lost its lock while it was uploading (stopped
for minutes, its workers still running) cannot complete it afterwards. Other
stores get one `put_file` after the check. The manifest is one PUT. An input
is known by its ETag; an output object counts when its size and ETag are the
recorded ones (nothing is downloaded). The output's lock is in object_lock.py.
"""

from __future__ import annotations

import contextlib
import glob
import hashlib
import io
import os
import shutil
import tempfile
from dataclasses import dataclass, field
from pathlib import Path, PurePosixPath

from .errors import CorpusError
from .storage import (LOCK_NAME, ObjectReader, describe, filesystem, holds_secrets, modified_time, process_is_alive,
                      without_secrets)

BUCKET_SCHEMES = ("s3", "gs")
# Other names of the same stores (Hadoop's s3a://): a URI is known by its store's
# one name, so that s3a://b/x and s3://b/x are the same object everywhere a job
# compares them (the output inside an input, an input given twice).
SCHEME_ALIASES = {"s3a": "s3", "gcs": "gs"}
READ_BUFFER_BYTES = 1 << 20
# The parts of a shard's multipart upload: S3's smallest part is 5 MiB (but for
# the last), its most parts 10,000, so shards of up to 320 GB.
UPLOAD_PART_BYTES = 32 << 20

# Local directories where a task for an object store writes its files before uploading them
# (named as by earlier releases, so that what their killed workers left is found too).
STAGING_PREFIX = "fennimar-shard-"

@dataclass(frozen=True)
class FileStat:
    """An object's size and identity, as its store gives them."""

    st_size: int
    etag: str | None  # identifies the object's content, where the store gives one
    modified: float | None = None  # when it was written, by the store's clock (seconds since 1970)


@dataclass(frozen=True)
class ObjectPath:
    """An object (or prefix) in an object store: "s3://bucket/key"."""

    scheme: str
    key: str  # "bucket/key", no leading or trailing slash
    # The store's file-system options; they do not make two names different.
    options: dict = field(default_factory=dict, compare=False, repr=False)

    @classmethod
    def from_uri(cls, text: str, options: dict) -> ObjectPath:
        if holds_secrets(text):
            raise CorpusError(f"fennimar: {without_secrets(text)}: a URI's user-info part (USER:PASSWORD@) is not "
                              f"taken, as it would be written into the manifest and logs; give credentials as "
                              f"--storage-option or in the store's environment")
        scheme = text.split("://", 1)[0].lower()
        return cls(SCHEME_ALIASES.get(scheme, scheme), text.split("://", 1)[1].strip("/"), options)

    def __str__(self) -> str:
        return f"{self.scheme}://{self.key}"

    def __truediv__(self, name: str) -> ObjectPath:
        return ObjectPath(self.scheme, f"{self.key}/{name}".strip("/"), self.options)

    @property
    def name(self) -> str:
        return PurePosixPath(self.key).name

    @property
    def parent(self) -> ObjectPath:
        return ObjectPath(self.scheme, str(PurePosixPath(self.key).parent), self.options)

    @property
    def tree_path(self) -> PurePosixPath:
        """The key as a path below the store's root."""
        return PurePosixPath("/" + self.key)

    @property
    def fs(self):
        return filesystem(self.scheme, self.options)

    def resolve(self) -> ObjectPath:
        return self
    def error(self, doing: str, exc: BaseException) -> CorpusError:
        return CorpusError(f"fennimar: cannot {doing} {self}: {describe(exc)}")

    def stat(self, fresh: bool = False) -> FileStat:
        """Size and ETag; `fresh` asks the store itself rather than a listing cached in this process."""
        try:
            info = self.fs.info(str(self), refresh=True) if fresh else self.fs.info(str(self))
        except Exception as exc:  # noqa: BLE001 - every store error becomes one line naming the URI
            raise self.error("read", exc) from None
        if info.get("type") == "directory":
            raise CorpusError(f"fennimar: {self} is a prefix, not an object")
        etag = info.get("ETag") or info.get("etag") or info.get("md5Hash") or info.get("blob_id")
        return FileStat(int(info["size"]), str(etag).strip('"') if etag else None, modified=modified_time(info))

    def is_file(self) -> bool:
        """Whether an object (not a prefix) has this very name."""
        try:
            return bool(self.fs.isfile(str(self)))
        except Exception as exc:  # noqa: BLE001
            raise self.error("reach", exc) from None

    # ---- an input

    def expand(self, output, is_input) -> list[ObjectPath]:
        pattern = glob.has_magic(self.key) and not self.is_file()
        where = self.prefix() if pattern else self
        if output is not None and where.contains(output):
            raise CorpusError(f"fennimar: the output {output} is inside the input prefix {where}; "
                              f"choose an output outside it")
        if not pattern:
            self.stat()  # a missing object, bucket or credentials fail here, naming the URI
            if not is_input(self.name):
                raise CorpusError(f"fennimar: {self}: unknown input format (expected .jsonl, .jsonl.gz, "
                                  f".jsonl.zst, .parquet or .txt)")
            return [self]
        matches = [m for m in self.glob() if is_input(m.name)]
        if not matches:
            raise CorpusError(f"fennimar: no input matches {self}")
        return matches

    def open_read(self) -> io.BufferedReader:
        """The object for reading (buffered, seekable); any error while reading is a
        CorpusError naming it."""
        try:
            return io.BufferedReader(ObjectReader(self, self.fs.open(str(self), "rb")), READ_BUFFER_BYTES)
        except Exception as exc:  # noqa: BLE001
            raise self.error("read", exc) from None

    @contextlib.contextmanager
    def arrow_source(self):
        with self.open_read() as source:
            yield source

    def input_stamp(self, span) -> dict:
        # The ETag identifies the object without reading it twice.
        info = self.stat(fresh=True)
        return {"input_bytes": info.st_size, "input_mtime_ns": None, "input_sha256": None, "input_etag": info.etag}

    def still_as_stamped(self, stamp: dict) -> bool:
        return self.stat(fresh=True).etag == stamp["input_etag"]

    def matches_record(self, record, span) -> bool:
        info = self.stat()
        return info.st_size == record.input_bytes and info.etag is not None and info.etag == record.input_etag

    def holds_recorded(self, recorded: dict) -> bool:
        info = self.stat()
        return info.st_size == recorded["bytes"] and info.etag is not None and info.etag == recorded.get("etag")

    def identity(self) -> str:
        return str(self)  # an object's identity is its URI

    def read_bytes(self) -> bytes:
        """The whole object; FileNotFoundError when there is none."""
        try:
            return self.fs.cat_file(str(self))
        except FileNotFoundError:
            raise
        except Exception as exc:  # noqa: BLE001
            raise self.error("read", exc) from None

    # ---- an output

    output_noun = "output prefix"

    def prepare_output(self) -> None:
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

    def lock(self):
        from .object_lock import ObjectLock

        return ObjectLock(self, LOCK_NAME)

    def log(self, name: str) -> ObjectLog:
        return ObjectLog(self / name)

    def names_matching(self, pattern: str) -> list[str]:
        return [match.key[len(self.key) + 1:] for match in (self / pattern).glob()]

    def existing(self, targets: list) -> set:
        present = {self / name for name in self.names_below()}  # one listing, not a request per name
        return {target for target in targets if target in present}

    def contains(self, path) -> bool:
        inside = str(path)
        return inside == str(self) or inside.startswith(f"{self}/")

    def regular_files(self, names: list[str]) -> list:
        present = self.names_below()
        return [self / name for name in names if name in present]

    @contextlib.contextmanager
    def staging(self):
        # Written on local disk, then each finished file uploaded whole.
        remove_abandoned_staging()
        with tempfile.TemporaryDirectory(prefix=f"{STAGING_PREFIX}{os.getpid()}-") as staging:
            yield Path(staging)

    def publish(self, parts: list[tuple[Path, str]], check) -> dict[str, dict]:
        """Uploads each file, recording the ETag a resumed job compares."""
        extra = {}
        for tmp, name in parts:
            target = self / name
            check()  # nothing to send when the lock is lost already
            target.upload(tmp, before_complete=check)
            tmp.unlink()
            etag = target.stat(fresh=True).etag
            extra[name] = {"etag": etag} if etag is not None else {}
        return extra

    def remove_partials(self, whole_file_names: tuple[str, ...]) -> None:
        # Shards are staged on local disk and each object put whole: a killed
        # upload left only an unfinished multipart upload.
        self.abort_uploads()

    def save_whole(self, data: bytes) -> None:
        self.write_bytes(data)

    # ---- the store's operations behind those

    def write_bytes(self, data: bytes) -> None:
        """One PUT: the object appears whole or not at all."""
        try:
            self.fs.pipe_file(str(self), data)
        except Exception as exc:  # noqa: BLE001
            raise self.error("write", exc) from None

    def upload(self, local: Path, before_complete=None) -> None:
        """Puts a finished local file under this name. `before_complete()` runs (and
        may raise) after the bytes are sent and before the one request that makes the
        object appear, where the store has multipart uploads; before the upload elsewhere."""
        if not self.has_multipart_uploads():
            if before_complete is not None:
                before_complete()
            try:
                self.fs.put_file(str(local), str(self))
            except Exception as exc:  # noqa: BLE001
                raise self.error("write", exc) from None
            return
        bucket, _, key = self.key.partition("/")
        call = self.fs.call_s3
        upload_id = None
        try:
            upload_id = call("create_multipart_upload", Bucket=bucket, Key=key)["UploadId"]
            sent = []
            with open(local, "rb") as f:
                while True:
                    part = f.read(UPLOAD_PART_BYTES)
                    if sent and not part:
                        break
                    answer = call("upload_part", Bucket=bucket, Key=key, UploadId=upload_id,
                                  PartNumber=len(sent) + 1, Body=part)
                    sent.append({"PartNumber": len(sent) + 1, "ETag": answer["ETag"]})
                    if len(part) < UPLOAD_PART_BYTES:
                        break
            if before_complete is not None:
                before_complete()
            call("complete_multipart_upload", Bucket=bucket, Key=key, UploadId=upload_id,
                 MultipartUpload={"Parts": sent})
        except BaseException as exc:
            if upload_id is not None:
                with contextlib.suppress(Exception):
                    call("abort_multipart_upload", Bucket=bucket, Key=key, UploadId=upload_id)
            if isinstance(exc, CorpusError) or not isinstance(exc, Exception):
                raise
            # An upload aborted under it means another job took the output over: say that.
            if before_complete is not None:
                before_complete()
            raise self.error("write", exc) from None
        finally:
            with contextlib.suppress(Exception):
                self.fs.invalidate_cache(str(self.parent))

    def has_multipart_uploads(self) -> bool:
        """Whether the store takes S3's multipart uploads (and lists and aborts them)."""
        return self.scheme == "s3" and hasattr(self.fs, "call_s3")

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

    def glob(self) -> list[ObjectPath]:
        """The objects this path, read as a glob pattern, matches (sorted)."""
        try:
            found = self.fs.glob(str(self), detail=True)
        except Exception as exc:  # noqa: BLE001
            raise self.error("list", exc) from None
        return [ObjectPath(self.scheme, name.strip("/"), self.options) for name, info in sorted(found.items())
                if info.get("type") != "directory"]

    def prefix(self) -> ObjectPath:
        """The part of a glob pattern before its first wildcard, up to a "/"."""
        head = self.key
        for i, c in enumerate(head):
            if c in "*?[":
                head = head[:i].rsplit("/", 1)[0]
                break
        return ObjectPath(self.scheme, head, self.options)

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


def remove_abandoned_staging() -> None:
    """Deletes the staging directories that workers on this machine left when they
    were killed (their names hold the pid of a process that is gone)."""
    root = Path(tempfile.gettempdir())
    for staging in root.glob(f"{STAGING_PREFIX}*-*"):
        pid = staging.name[len(STAGING_PREFIX):].split("-", 1)[0]
        if pid.isdigit() and not process_is_alive(int(pid)):
            shutil.rmtree(staging, ignore_errors=True)


class ObjectLog:
    """A log in an object store, which cannot append: an object per record."""

    def __init__(self, prefix: ObjectPath):
        self.path = prefix

    def append(self, stem: str, line: bytes) -> None:
        (self.path / f"{hashlib.sha256(stem.encode()).hexdigest()[:32]}.json").save_whole(line)

    def lines(self) -> list[tuple[ObjectPath, bytes, int]]:
        return [(self.path / name, (self.path / name).read_bytes(), 1) for name in sorted(self.path.names_below())]

    def clear(self) -> None:
        self.path.unlink_below()
