"""The Ray engine: the same task function as Ray tasks on a Ray cluster.

Worker nodes need no data directory: the encoding's files, its compiled file
included, travel with the job (in Ray's object store); each worker process
opens the tokenizer from them once, in a temporary directory it deletes again
at once. Inputs and output in an object store (s3://, gs://, hf://) need
nothing shared between the nodes: each task reads its input and uploads its
files itself, with the job's storage options and store environment less its
credentials (each node brings its own: an instance role, its environment or
Ray's runtime_env; a failed task's message says so when the job's credentials
were given only as storage options). Local paths must be visible to every node (a shared file
system). A task whose worker or node dies is retried by Ray; a retried task
is written again from the start under a fresh temporary name (or staged anew
and uploaded whole), so the output is the same.
"""

from __future__ import annotations

import contextlib
from collections.abc import Callable
from dataclasses import replace

from .errors import CorpusError
from .storage import adopt_environment, holds_secrets, without_secrets
from .task import Task, run_task
from .task_record import TaskRecord

MAX_RETRIES = 3


_tokenizers: dict[str, object] = {}  # by vocabulary digest, one per worker process


def _ray_task(task: Task, encoding: str, digest: str, files: dict[str, bytes]) -> TaskRecord:
    from .encoding_files import open_from_files

    adopt_environment(task.storage_environment)  # a node's worker was not started with the job's
    tok = _tokenizers.get(digest)
    if tok is None:
        tok = _tokenizers[digest] = open_from_files(encoding, files)
    return run_task(task, tok)


@contextlib.contextmanager
def ray_session(address: str | None):
    """Connected to Ray (a cluster at `address`, or a local one started for the job)
    for the block; the connection made here is closed after it. A cluster that
    cannot be reached is one line."""
    try:
        import ray
    except ImportError:
        raise CorpusError("fennimar: the Ray engine needs Ray: pip install 'fennimar[ray]'") from None
    started = False
    if not ray.is_initialized():
        try:
            ray.init(address=address, log_to_driver=False, logging_level="ERROR")
        except Exception as exc:  # noqa: BLE001 - Ray's reasons are many; its first line names it
            reason = " ".join(str(exc).strip().splitlines()[:1]) or type(exc).__name__
            raise CorpusError(f"fennimar: cannot connect to Ray (--ray-address {address!r}): {reason}") from None
        started = True
    try:
        yield
    finally:
        if started:
            ray.shutdown()


def run_ray(
    tasks: list[Task],
    encoding: str,
    digest: str,
    files: dict[str, bytes],
    on_done: Callable[[Task, TaskRecord], None],
) -> None:
    import ray  # ray_session, around the job, connected to the cluster

    remote = ray.remote(num_cpus=1, max_retries=MAX_RETRIES, retry_exceptions=False)(_ray_task)
    files_ref = ray.put(files)
    pending = {remote.remote(_without_credentials(task), encoding, digest, files_ref): task for task in tasks}
    hint = _credentials_hint(tasks)
    failure: BaseException | None = None
    try:
        while pending:
            ready, _ = ray.wait(list(pending), num_returns=1, timeout=1.0)
            for ref in ready:
                task = pending.pop(ref)
                try:
                    on_done(task, ray.get(ref))
                except Exception as exc:  # noqa: BLE001 - a task's error, re-raised below
                    if failure is None:
                        failure = _unwrap(exc, hint)
                        for other in pending:
                            ray.cancel(other)
    except BaseException:
        # Interrupted: the cluster may outlive this driver, its tasks need not.
        for other in pending:
            ray.cancel(other, force=True)
        raise
    if failure is not None:
        raise failure


def _without_credentials(task: Task) -> Task:
    """The task as it travels to a node: Ray keeps task arguments in its object
    store and logs, so the store's credentials stay behind (at every depth of the
    options, and the user-info part of URLs); nodes bring their own."""
    return replace(task, storage_options=without_secrets(task.storage_options),
                   storage_environment=without_secrets(task.storage_environment))


def _credentials_hint(tasks: list[Task]) -> str:
    """What a failed task's message adds when the job's credentials were given
    only as storage options: those stayed on this machine."""
    if not tasks:
        return ""
    task = tasks[0]
    if not holds_secrets(task.storage_options) or holds_secrets(task.storage_environment):
        return ""
    return (" (credentials given as storage options are not sent to Ray nodes: each node brings its own, "
            "from an instance role, its environment or Ray's runtime_env)")


def _unwrap(exc: BaseException, hint: str = "") -> BaseException:
    """The error a task raised, without Ray's wrapper."""
    cause = getattr(exc, "cause", None)
    if isinstance(cause, CorpusError):
        return CorpusError(f"{cause}{hint}")
    try:
        from ray.exceptions import TaskCancelledError
    except ImportError:  # pragma: no cover
        return exc
    if isinstance(exc, TaskCancelledError):
        return exc
    what = cause if isinstance(cause, BaseException) else exc
    detail = " ".join(f"{type(what).__name__}: {what}".split())
    return CorpusError(f"fennimar: a Ray task failed: {detail}{hint}")
