"""One job at a time in an object-store output.

The lock is an object (`.fennimar.lock`) naming its holder (host, pid) and
when it was last refreshed. Where the store has conditional writes (S3 and
its compatibles), taking the lock is atomic: it is created only if absent,
and a stale lock is replaced only if it is still the one found stale, so of
two jobs racing for it exactly one wins. Elsewhere (gs://, hf://) it is
advisory: read, then written.

A lock is stale when its holder is a dead process on this host, or when it
was not refreshed for LOCK_STALE_SECONDS. A thread refreshes the held lock
every LOCK_REFRESH_SECONDS, however long a task runs. Should another job
take it over all the same (this one was stopped for minutes), the next
finished task stops the job rather than share the output.
"""

from __future__ import annotations

import contextlib
import json
import os
import socket
import threading
import time

from .errors import CorpusError
from .storage import ConditionalWritesUnsupported, ObjectPath, PreconditionFailed, process_is_alive

LOCK_STALE_SECONDS = 300.0
LOCK_REFRESH_SECONDS = 30.0


class ObjectLock:
    def __init__(self, output: ObjectPath, name: str):
        self.output = output
        self.path = output / name
        self._etag: str | None = None  # of our lock object, when the store writes conditionally
        self._atomic = True
        self._held = False
        self._lost = False
        self._stop = threading.Event()
        self._refresher: threading.Thread | None = None

    def acquire(self) -> None:
        try:
            self._take()
        except ConditionalWritesUnsupported:
            self._atomic = False
            self._take_advisory()
        self._held = True
        self._refresher = threading.Thread(target=self._keep_fresh, name="fennimar-lock", daemon=True)
        self._refresher.start()

    def _record(self) -> bytes:
        return json.dumps({"host": socket.gethostname(), "pid": os.getpid(), "time": time.time()}).encode()

    def _refused(self, holder: dict | None) -> CorpusError:
        who = f" (pid {holder.get('pid')} on {holder.get('host')})" if isinstance(holder, dict) else ""
        return CorpusError(f"fennimar: another job is writing {self.output}{who}")

    def _take(self) -> None:
        try:
            self._etag = self.path.write_if(self._record(), absent=True)
            return
        except PreconditionFailed:
            pass
        # There is a lock. Its ETag is read before its contents: if it changes in
        # between, the replacement below fails, as it should.
        try:
            found = self.path.stat().etag
            holder = self._holder()
        except CorpusError:
            raise self._refused(None) from None
        if not _is_stale(holder):
            raise self._refused(holder)
        try:
            self._etag = self.path.write_if(self._record(), etag=found)
        except PreconditionFailed:
            raise self._refused(None) from None  # another job took it over first

    def _take_advisory(self) -> None:
        holder = self._holder()
        if holder is not None and not _is_stale(holder):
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
        if not self._held or self._lost:
            return
        if not self._atomic:
            self.path.write_bytes(self._record())
            return
        try:
            self._etag = self.path.write_if(self._record(), etag=self._etag)
        except PreconditionFailed:
            self._lost = True

    def check(self) -> None:
        """Raises CorpusError when another job has taken the lock over."""
        if self._lost:
            raise CorpusError(f"fennimar: another job took over {self.output} while this one was stopped; "
                              f"this job ended (its finished shards are kept)")

    def release(self) -> None:
        self._stop.set()
        if self._refresher is not None:
            self._refresher.join()
            self._refresher = None
        if self._held and not self._lost:
            with contextlib.suppress(Exception):
                self.path.unlink(missing_ok=True)
        self._held = False

    def __enter__(self) -> ObjectLock:
        self.acquire()
        return self

    def __exit__(self, *exc_info) -> None:
        self.release()


def _is_stale(holder: dict | None) -> bool:
    if holder is None:
        return True
    try:
        age = time.time() - float(holder.get("time", 0) or 0)
    except (TypeError, ValueError):
        return True  # not a lock this program writes
    if age > LOCK_STALE_SECONDS:
        return True
    pid = holder.get("pid")
    return holder.get("host") == socket.gethostname() and isinstance(pid, int) and not process_is_alive(pid)
