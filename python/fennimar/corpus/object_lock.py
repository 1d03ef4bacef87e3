"""One job at a time in an object-store output.

The lock is an object (`.fennimar.lock`) naming its holder (host, pid, a
token of the job) and when it was last refreshed. Where the store has
conditional writes (S3 and its compatibles), taking the lock is atomic: it
is created only if absent, and a stale lock is replaced only if it is still
the one found stale, so of two jobs racing for it exactly one wins. Elsewhere
(gs://, hf://) it is advisory: read, then written.

A lock is stale when its holder is a dead process on this host, or when it
was not refreshed for LOCK_STALE_SECONDS (by the holder's time, or by the
store's when the holder's lies in the future of this clock). A thread
refreshes the held lock every LOCK_REFRESH_SECONDS, however long a task runs.

Should another job take it over all the same (this one was stopped for
minutes), this one writes nothing more: before every write into the output
(a shard's upload in a worker, the manifest, its log, a trainer's file) the
writer reads the lock and goes on only if it still names this job's token;
the job's own process also refreshes the lock first when its last refresh
is older than LOCK_REFRESH_SECONDS. On S3 a shard's check comes after its
bytes are sent and before the request that completes its multipart upload,
and the job that takes a lock over first aborts every multipart upload open
below the output: an upload of the old holder that passed its check before
the take-over either completed before the new holder looked at the output
(which then finds the object, as it finds a killed job's) or is aborted and
can never complete. What remains is the manifest, its log and a trainer's
file, written by the job's own process: a check and the one PUT after it.
"""

from __future__ import annotations

import contextlib
import json
import os
import socket
import threading
import time
import uuid
from dataclasses import dataclass

from .errors import CorpusError
from .storage import OutputLock, process_is_alive

LOCK_STALE_SECONDS = 300.0
LOCK_REFRESH_SECONDS = 30.0


class ObjectLock(OutputLock):
    def __init__(self, output, name: str):  # output: an ObjectPath
        self.output = output
        self.path = output / name
        self._etag: str | None = None  # of our lock object, when the store writes conditionally
        self._atomic = True
        self._held = False
        self._lost = False
        self._stop = threading.Event()
        self._refresher: threading.Thread | None = None
        self._token = uuid.uuid4().hex  # names this job in the lock object
        self._refreshed = time.monotonic()
        self._mutex = threading.Lock()  # one write of the lock at a time: the refresher's or a check's

    def acquire(self) -> None:
        try:
            self._take()
        except ConditionalWritesUnsupported:
            self._atomic = False
            self._take_advisory()
        self._held = True
        self._refreshed = time.monotonic()
        # The uploads a job that held the lock before still has open can never
        # complete now (object_place.py): they are its workers' shards.
        self.output.abort_uploads()
        self._refresher = threading.Thread(target=self._keep_fresh, name="fennimar-lock", daemon=True)
        self._refresher.start()

    def _record(self) -> bytes:
        return json.dumps({"host": socket.gethostname(), "pid": os.getpid(), "time": time.time(),
                           "job": self._token}).encode()

    def _refused(self, holder: dict | None) -> CorpusError:
        who = f" (pid {holder.get('pid')} on {holder.get('host')})" if isinstance(holder, dict) else ""
        return CorpusError(f"fennimar: another job is writing {self.output}{who}; if no job is, delete {self.path} "
                           f"(or wait {LOCK_STALE_SECONDS / 60:.0f} minutes after its last refresh)")

    def _take(self) -> None:
        try:
            self._etag = write_if(self.path, self._record(), absent=True)
            return
        except PreconditionFailed:
            pass
        # There is a lock. Its ETag is read before its contents: if it changes in
        # between, the replacement below fails, as it should.
        try:
            found = self.path.stat(fresh=True)
            holder = self._holder()
        except CorpusError:
            raise self._refused(None) from None
        if not _is_stale(holder, found.modified):
            raise self._refused(holder)
        try:
            self._etag = write_if(self.path, self._record(), etag=found.etag)
        except PreconditionFailed:
            raise self._refused(None) from None  # another job took it over first

    def _take_advisory(self) -> None:
        holder = self._holder()
        if holder is not None and not _is_stale(holder, _modified_or_none(self.path)):
            raise self._refused(holder)
        self.path.write_bytes(self._record())

    def _holder(self) -> dict | None:
        """The holder the lock object names; None when there is none or it is unreadable
        (no job could have written it whole)."""
        try:
            holder = json.loads(self.path.read_bytes())
        except (FileNotFoundError, ValueError, CorpusError):
            return None
        return holder if isinstance(holder, dict) else None

    def _keep_fresh(self) -> None:
        while not self._stop.wait(LOCK_REFRESH_SECONDS):
            try:
                self.refresh()
            except CorpusError:
                pass  # a store out of reach now: the next refresh tries again
            if self._lost:
                return

    def refresh(self) -> None:
        """Writes the lock anew (only if it is still ours, where the store can tell)."""
        with self._mutex:
            self._refresh()

    def _refresh(self) -> None:
        if not self._held or self._lost:
            return
        if not self._atomic:
            if not self.guard().holds(self.output):
                self._lost = True
                return
            self.path.write_bytes(self._record())
        else:
            try:
                self._etag = write_if(self.path, self._record(), etag=self._etag)
            except (PreconditionFailed, FileNotFoundError):
                self._lost = True
                return
        self._refreshed = time.monotonic()

    def check(self) -> None:
        """Raises CorpusError when this job no longer holds the lock (another job took
        it over, or it was deleted); refreshes it first when the last refresh is old
        (this job was stopped), so that the write that follows has the whole take-over
        time before another job could take it."""
        with self._mutex:
            if time.monotonic() - self._refreshed > LOCK_REFRESH_SECONDS:
                self._refresh()
            if not self._lost and not self.guard().holds(self.output):
                self._lost = True
        if self._lost:
            raise lost_lock(self.output)

    def guard(self) -> ObjectLockGuard:
        """What a worker checks before each of its writes."""
        return ObjectLockGuard(self.path.name, self._token)

    def release(self) -> None:
        self._stop.set()
        if self._refresher is not None:
            self._refresher.join()
            self._refresher = None
        if self._held and not self._lost:
            with contextlib.suppress(Exception):
                if self.guard().holds(self.output):  # never another job's lock
                    self.path.unlink(missing_ok=True)
        self._held = False


@dataclass(frozen=True)
class ObjectLockGuard:
    """The lock object's name and the token of the job that must hold it; travels
    with each task (without the store's settings: the task's output has them)."""

    name: str
    token: str

    def holds(self, output) -> bool:
        try:
            holder = json.loads((output / self.name).read_bytes())
        except (FileNotFoundError, ValueError):
            return False
        return isinstance(holder, dict) and holder.get("job") == self.token

    def check(self, output) -> None:
        if not self.holds(output):
            raise lost_lock(output)


def lost_lock(output) -> CorpusError:
    return CorpusError(f"fennimar: another job took over {output} while this one was stopped; "
                       f"this job ended (its finished shards are kept)")


def _modified_or_none(path) -> float | None:
    try:
        return path.stat(fresh=True).modified
    except CorpusError:
        return None


def _is_stale(holder: dict | None, modified: float | None = None) -> bool:
    """Whether the lock `holder` wrote may be taken over; `modified` is when the store
    says the lock object was written, which counts when the holder's time lies in
    this clock's future (its clock is ahead, or the lock was crafted)."""
    if holder is None:
        return True
    now = time.time()
    try:
        written = float(holder.get("time", 0) or 0)
    except (TypeError, ValueError):
        return True  # not a lock this program writes
    if written > now and modified is not None:
        written = modified
    if now - written > LOCK_STALE_SECONDS:
        return True
    pid = holder.get("pid")
    return holder.get("host") == socket.gethostname() and isinstance(pid, int) and not process_is_alive(pid)


class PreconditionFailed(Exception):
    """A conditional write found the object not in the state it required."""


class ConditionalWritesUnsupported(Exception):
    """The store cannot write an object only if it is absent or unchanged."""


def write_if(path, data: bytes, *, absent: bool = False, etag: str | None = None) -> str:
    """One PUT that happens only while the object is absent (`absent`) or still
    has the ETag `etag`; returns the new ETag. Raises PreconditionFailed when
    the object is not so, and ConditionalWritesUnsupported where the store has
    no conditional writes (only S3 and its compatibles have them here)."""
    fs = path.fs
    if path.scheme != "s3" or not hasattr(fs, "call_s3"):
        raise ConditionalWritesUnsupported(str(path))
    bucket, _, key = path.key.partition("/")
    condition = {"IfNoneMatch": "*"} if absent else {"IfMatch": etag}
    try:
        answer = fs.call_s3("put_object", Bucket=bucket, Key=key, Body=data, **condition)
    except Exception as exc:  # noqa: BLE001
        code = _s3_error_code(exc)
        # An If-Match on an object deleted since is answered "no such key".
        if code in ("PreconditionFailed", "ConditionalRequestConflict", "412", "409", "NoSuchKey", "404"):
            raise PreconditionFailed(str(path)) from None
        if code in ("NotImplemented", "501"):
            raise ConditionalWritesUnsupported(str(path)) from None
        raise path.error("write", exc) from None
    finally:
        with contextlib.suppress(Exception):
            fs.invalidate_cache(str(path.parent))
    return str(answer.get("ETag", "")).strip('"')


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
