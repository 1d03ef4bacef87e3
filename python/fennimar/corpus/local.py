"""The local engine: tasks run in worker processes on this machine, each
process opening the tokenizer once by name.

Workers are forked when this process runs a single Python thread: they then
start at once and share the parent's tokenizer tables (copy-on-write; the
tables are never written). The native pools of numpy and Arrow re-create
themselves in a forked child. A process with other Python threads (a Ray
driver, an application's thread pool) cannot fork safely, so it starts its
workers from a fork server instead, each loading the tokenizer itself.

Workers die with the process that started them (a parent-death signal), so a
job killed outright, as the OOM killer does, leaves no worker behind; and
they ignore Ctrl-C, which the job handles: it stops them and ends. A worker
is born with SIGINT blocked (the job blocks it while it starts its pool) and
unblocks it only once it ignores it: a Ctrl-C during the start stays pending
in the job, which then stops, and never reaches a worker still starting."""

from __future__ import annotations

import contextlib
import ctypes
import multiprocessing
import os
import queue as queue_module
import signal
import threading
from collections.abc import Callable
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool

from .errors import CorpusError
from .storage import adopt_environment
from .task import Progress, Task, run_task
from .task_record import TaskRecord

_progress_queue = None


def _tokenizer(encoding: str, data_dir: str | None):
    from ..registry import get_encoding

    return get_encoding(encoding, data_dir)


_PR_SET_PDEATHSIG = 1  # from <linux/prctl.h>


def _init_worker(progress_queue, parent: int | None, environment: dict[str, str]) -> None:
    global _progress_queue
    _progress_queue = progress_queue
    adopt_environment(environment)  # a fork server's worker was not started with the job's
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    _die_with_parent()
    # The parent may have died before the signal was asked for.
    if parent is not None and os.getppid() != parent:
        os._exit(1)


def _die_with_parent() -> None:
    """Asks Linux for SIGKILL when the parent process ends; a no-op elsewhere."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def _report(documents: int, input_bytes: int, text_bytes: int, tokens: int) -> None:
    _progress_queue.put((documents, input_bytes, text_bytes, tokens))


def _worker_task(task: Task, encoding: str, data_dir: str | None) -> TaskRecord:
    return run_task(task, _tokenizer(encoding, data_dir), _report if _progress_queue is not None else None)


def run_local(
    tasks: list[Task],
    encoding: str,
    data_dir: str | None,
    workers: int,
    on_done: Callable[[Task, TaskRecord], None],
    progress: Progress,
    environment: dict[str, str] | None = None,
) -> bool:
    """Runs every task; calls `on_done` in this process as each task finishes.
    Returns whether the tasks ran in this process (one worker, or one task).

    On the first failure no new task starts; the running ones finish (and are
    reported done), then the failure is raised.
    """
    if workers <= 1 or len(tasks) <= 1:
        tok = _tokenizer(encoding, data_dir)
        for task in tasks:
            on_done(task, run_task(task, tok, progress))
        return True
    _tokenizer(encoding, data_dir)  # loaded here once, inherited by forked workers
    method = "fork" if _single_threaded() else "forkserver"
    ctx = multiprocessing.get_context(method)
    progress_queue = ctx.Queue()
    failure: BaseException | None = None
    # A forked worker's parent is this process; a fork server's worker's is the server.
    parent = os.getpid() if method == "fork" else None
    children = set(multiprocessing.active_children())
    pool = None
    pending: dict = {}
    try:
        # Workers (and a fork server) inherit the blocked SIGINT; here it stays
        # pending until the pool is up, then interrupts the loop below.
        with _sigint_blocked():
            pool = ProcessPoolExecutor(min(workers, len(tasks)), mp_context=ctx, initializer=_init_worker,
                                       initargs=(progress_queue, parent, environment or {}))
            pending = {pool.submit(_worker_task, task, encoding, data_dir): task for task in tasks}
        while pending:
            done, _ = wait(pending, timeout=0.2, return_when=FIRST_COMPLETED)
            _drain(progress_queue, progress)
            for future in done:
                task = pending.pop(future)
                if future.cancelled():
                    continue
                exc = future.exception()
                if exc is None:
                    on_done(task, future.result())
                elif failure is None:
                    failure = exc
                    for other in pending:
                        other.cancel()
        pool.shutdown(wait=True)
        _drain(progress_queue, progress)
    except BaseException:
        # Interrupted (or the manifest could not be saved): stop now, not after
        # the running tasks; their temporary files are removed on resume.
        for other in pending:
            other.cancel()
        for process in set(multiprocessing.active_children()) - children:
            process.kill()
        if pool is not None:
            pool.shutdown(wait=True, cancel_futures=True)
        raise
    if isinstance(failure, BrokenProcessPool):
        raise CorpusError("fennimar: a worker process died (out of memory?); finished shards are kept, "
                          "run the same command again to resume") from None
    if failure is not None:
        raise failure
    return False


@contextlib.contextmanager
def _sigint_blocked():
    """SIGINT held back (pending, not lost) in this thread and the processes it starts."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _single_threaded() -> bool:
    return threading.active_count() == 1


def _drain(progress_queue, progress: Progress) -> None:
    while True:
        try:
            item = progress_queue.get_nowait()
        except queue_module.Empty:
            return
        progress(*item)
