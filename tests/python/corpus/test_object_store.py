"""The corpus job reading from and writing to a real S3 server (SeaweedFS on
127.0.0.1): the same bytes as the job on local files, resumption after
kill -9 or a lost server, and one-line errors naming the URI."""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import random
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from corpus_files import tree_bytes
from held_job import HeldJob
from object_store_files import fs as _fs
from object_store_files import make_corpus, objects, outputs, upload
from s3_server import READER_ACCESS_KEY, READER_SECRET_KEY
from fennimar.corpus import CorpusError, tokenize

pytestmark = pytest.mark.s3
ENCODING = "cl100k_base"


@pytest.fixture(scope="module")
def tok(cl100k):
    return cl100k


@pytest.mark.parametrize("fmt, workers", [("parquet", 1), ("megatron", 2), ("bin", 1)])
def test_job_from_and_to_s3_equals_the_local_job(tmp_path, tok, bucket, fmt, workers):
    local = make_corpus(tmp_path / "in")
    remote = upload(local, f"{bucket}/corpus")
    options = dict(format=fmt, append_eos=True, progress=False, batch_bytes=2048, workers=workers)
    want = tokenize([str(local / "**/*.jsonl.zst"), str(local / "q.parquet"), str(local / "book.txt")],
                    tmp_path / "local", ENCODING, **options)
    got = tokenize([f"{remote}/**/*.jsonl.zst", f"{remote}/q.parquet", f"{remote}/book.txt"],
                   f"{bucket}/tokens", ENCODING, **options)
    assert outputs(objects(f"{bucket}/tokens")) == outputs(tree_bytes(tmp_path / "local"))
    assert (got.documents, got.tokens, got.tasks) == (want.documents, want.tokens, want.tasks)
    manifest = json.loads(objects(f"{bucket}/tokens")["manifest.json"])
    assert all(record["input"].startswith(remote) and record["input_etag"] for record in manifest["shards"].values())
    assert "writing" not in manifest

    # Resuming checks each recorded object's size and ETag: all done, then one replaced and redone.
    again = tokenize([f"{remote}/**/*.jsonl.zst", f"{remote}/q.parquet", f"{remote}/book.txt"],
                     f"{bucket}/tokens", ENCODING, **options)
    assert again.tasks_skipped == again.tasks
    first = min(n for n in outputs(objects(f"{bucket}/tokens")) if n.startswith("p0."))
    _fs().pipe_file(f"{bucket}/tokens/{first}".removeprefix("s3://"), b"not the shard")
    redone = tokenize([f"{remote}/**/*.jsonl.zst", f"{remote}/q.parquet", f"{remote}/book.txt"],
                      f"{bucket}/tokens", ENCODING, **options)
    assert redone.tasks_skipped == redone.tasks - 1
    assert outputs(objects(f"{bucket}/tokens")) == outputs(tree_bytes(tmp_path / "local"))


@pytest.mark.parametrize("fmt", ["parquet", "megatron"])
def test_cut_inputs_shard_size_and_shuffle_through_s3_equal_the_local_job(tmp_path, tok, bucket, fmt):
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = random.Random(26)
    local = tmp_path / "in"
    local.mkdir()
    docs = [" ".join(rng.choice(["tok", "ένα", "東京", "x1"]) for _ in range(rng.randint(0, 60))) for _ in range(400)]
    pq.write_table(pa.table({"text": docs}), local / "big.parquet", row_group_size=40, compression="none")
    (local / "lines.jsonl").write_text("".join(json.dumps({"text": d}) + "\n" for d in docs))
    remote = upload(local, f"{bucket}/corpus")
    options = dict(format=fmt, progress=False, batch_bytes=1024, split_bytes=3000, shard_size=700, shuffle=5,
                   workers=2)
    want = tokenize([str(local / "big.parquet"), str(local / "lines.jsonl")], tmp_path / "local", ENCODING, **options)
    got = tokenize([f"{remote}/big.parquet", f"{remote}/lines.jsonl"], f"{bucket}/tokens", ENCODING, **options)
    assert got.tasks == want.tasks > 4 and got.output_shards == want.output_shards > got.tasks
    assert outputs(objects(f"{bucket}/tokens")) == outputs(tree_bytes(tmp_path / "local"))
    again = tokenize([f"{remote}/big.parquet", f"{remote}/lines.jsonl"], f"{bucket}/tokens", ENCODING, **options)
    assert again.tasks_skipped == again.tasks


def test_local_inputs_to_s3_and_file_uris(tmp_path, tok, bucket):
    local = make_corpus(tmp_path / "in", shards=2)
    tokenize([str(local / "*.jsonl.zst")], tmp_path / "local", ENCODING, progress=False)
    tokenize([f"file://{local}/*.jsonl.zst"], f"{bucket}/out", ENCODING, progress=False)
    tokenize([f"file://{local}/*.jsonl.zst"], f"file://{tmp_path}/via-uri", ENCODING, progress=False)
    assert outputs(objects(f"{bucket}/out")) == outputs(tree_bytes(tmp_path / "local"))
    assert tree_bytes(tmp_path / "via-uri") == tree_bytes(tmp_path / "local")


def test_command_line_with_uris_and_storage_options(tmp_path, tok, bucket):
    local = make_corpus(tmp_path / "in", shards=2, docs=50)
    remote = upload(local, f"{bucket}/corpus")
    tokenize([str(local / "*.jsonl.zst")], tmp_path / "local", ENCODING, progress=False)
    done = subprocess.run([sys.executable, "-m", "fennimar", "tokenize", f"{remote}/*.jsonl.zst", "-o", f"{bucket}/out",
                           "-e", ENCODING, "--quiet", "--storage-option", 'config_kwargs={"connect_timeout": 5}',
                           "--storage-option", "use_ssl=false"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith(f"-> {bucket}/out")
    assert outputs(objects(f"{bucket}/out")) == outputs(tree_bytes(tmp_path / "local"))


def _command(inputs: str, output: str) -> list[str]:
    return [sys.executable, "-m", "fennimar", "tokenize", inputs, "-o", output, "-e", ENCODING, "--format",
            "megatron", "--append-eos", "--workers", "2", "--quiet", "--batch-bytes", "4096"]


def test_kill_at_random_moments_then_rerun_gives_identical_objects(tmp_path, tok, bucket):
    local = make_corpus(tmp_path / "in", shards=6, docs=1500)
    remote = upload(local, f"{bucket}/corpus")
    command = _command(f"{remote}/**/*.jsonl.zst", f"{bucket}/reference")
    subprocess.run(command, check=True, capture_output=True, timeout=300)
    want = outputs(objects(f"{bucket}/reference"))

    rng = random.Random(9)
    command = _command(f"{remote}/**/*.jsonl.zst", f"{bucket}/out")
    batches = 6 * 1500 * 200 // 4096  # about as many as the job reads
    for _ in range(3):
        # killed after a random number of batches: moments of the job, not of the clock
        with HeldJob(command[4:], notes="b", env={**os.environ}) as job:
            with contextlib.suppress(AssertionError):  # the job may end first: a moment after its end
                job.wait_for("b", rng.randint(1, batches))
            with contextlib.suppress(ProcessLookupError):
                job.signal(signal.SIGKILL)
            job.wait_gone()
        # whatever is under a final name is complete
        for name, data in outputs(objects(f"{bucket}/out")).items():
            assert name.startswith(".fennimar") or data == want[name], name
    subprocess.run(command, check=True, capture_output=True, timeout=300)
    assert outputs(objects(f"{bucket}/out")) == want


def test_server_stopped_mid_job_fails_naming_the_uri_then_resumes(tmp_path, tok, bucket, s3_server):
    local = make_corpus(tmp_path / "in", shards=6, docs=1500)
    remote = upload(local, f"{bucket}/corpus")
    tokenize([str(local / "**/*.jsonl.zst")], tmp_path / "local", ENCODING, format="megatron", append_eos=True,
             progress=False, batch_bytes=4096)
    command = _command(f"{remote}/**/*.jsonl.zst", f"{bucket}/out")
    # p0 and p2 finish and are recorded; p4 and p1 are held mid-task when the server stops.
    with HeldJob(command[4:], hold="p[14]*", notes="hr") as job:
        job.wait_for("r", 2)
        job.wait_for("h", 2)
        s3_server.stop()
        try:
            job.release()
            status, _, err = job.finish()
        finally:
            s3_server.start()
    assert status == 1
    lines = err.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("fennimar: ") and f"{bucket}/" in lines[0], err
    rerun = subprocess.run(command, check=True, capture_output=True, text=True, timeout=300)
    assert "(2 already done)" in rerun.stdout
    assert outputs(objects(f"{bucket}/out")) == outputs(tree_bytes(tmp_path / "local"))


def _delete_between_listing_and_reading(monkeypatch, uri: str) -> None:
    from fennimar.corpus import job

    original = job.input_stems

    def stems_then_delete(paths):
        _fs().rm_file(uri.removeprefix("s3://"))
        return original(paths)

    monkeypatch.setattr(job, "input_stems", stems_then_delete)


BAD = {
    # case: (inputs, output, storage options, what the message says)
    "missing bucket (output)": (["{corpus}/p0.jsonl.zst"], "s3://no-such-bucket-25/out", None, "s3://no-such-bucket-25/out"),
    "missing bucket (input)": (["s3://no-such-bucket-25/in/*.jsonl"], "{bucket}/out", None, "s3://no-such-bucket-25/in"),
    "missing object": (["{corpus}/nothing.jsonl"], "{bucket}/out", None, "{corpus}/nothing.jsonl"),
    "wrong credentials": (["{corpus}/p0.jsonl.zst"], "{bucket}/out", ["key=nobody", "secret=wrong"], "{corpus}/p0.jsonl.zst"),
    "glob matching nothing": (["{corpus}/*.parquet.none"], "{bucket}/out", None, "{corpus}/*.parquet.none"),
    "output inside the input prefix": (["{corpus}/*.jsonl.zst"], "{corpus}/tokens", None, "{corpus}/tokens"),
    "deleted between listing and reading": (["{corpus}/*.jsonl.zst"], "{bucket}/out", None, "{corpus}/p0.jsonl.zst"),
    "scheme without its library": (["gs://some-bucket/x.jsonl"], "{bucket}/out", None, "pip install 'fennimar[gcs]'"),
    "malformed storage option": (["{corpus}/p0.jsonl.zst"], "{bucket}/out", ["novalue"],
                                 "--storage-option takes KEY=VALUE, not 'novalue'"),
    "unreachable endpoint": (["{corpus}/p0.jsonl.zst"], "{bucket}/out",
                             ['client_kwargs={"endpoint_url": "http://127.0.0.1:9"}', 'config_kwargs={"retries": '
                              '{"max_attempts": 1}, "connect_timeout": 2}', "retries=1"], "{corpus}/p0.jsonl.zst"),
    "no permission to write": ([str(Path("{local}") / "p0.jsonl.zst")], "{bucket}/out",
                               [f"key={READER_ACCESS_KEY}", f"secret={READER_SECRET_KEY}"], "{bucket}/out"),
}


@pytest.mark.parametrize("case", list(BAD))
def test_bad_object_store_input_is_a_one_line_error_naming_the_uri(tmp_path, tok, bucket, monkeypatch, case):
    local = make_corpus(tmp_path / "in", shards=2, docs=20)
    corpus = upload(local, f"{bucket}/corpus")
    inputs, output, storage, says = BAD[case]
    inputs = [i.format(corpus=corpus, bucket=bucket, local=local) for i in inputs]
    output = output.format(corpus=corpus, bucket=bucket)
    if case == "deleted between listing and reading":
        _delete_between_listing_and_reading(monkeypatch, f"{corpus}/p0.jsonl.zst")
    if case == "scheme without its library":
        monkeypatch.setitem(sys.modules, "gcsfs", None)
    with pytest.raises(CorpusError) as info:
        tokenize(inputs, output, ENCODING, progress=False, storage_options=storage)
    message = str(info.value)
    assert message.startswith("fennimar: ") and "\n" not in message
    assert says.format(corpus=corpus, bucket=bucket) in message
    if output.startswith(bucket):
        # nothing half-written under a final name
        assert set(outputs(objects(output))) <= set(), objects(output)


@pytest.mark.parametrize("case", ["an input at an output name", "a foreign object at an output name"])
def test_an_output_name_taken_in_the_store_is_a_one_line_refusal(tmp_path, tok, bucket, case):
    """As on local disk: the job would replace an object it did not write, so it refuses, naming both."""
    local = make_corpus(tmp_path / "in", shards=1, docs=10)
    corpus = upload(local, f"{bucket}/corpus")
    if case == "an input at an output name":  # q.parquet's shard is q.parquet beside it
        inputs, output = [f"{corpus}/q.parquet"], corpus
        says = f"fennimar: the output file {corpus}/q.parquet is the input {corpus}/q.parquet; choose another output prefix"
    else:
        inputs, output = [f"{corpus}/p0.jsonl.zst"], f"{bucket}/out"
        _fs().pipe_file(f"{output}/p0.parquet".removeprefix("s3://"), b"someone else's")
        says = (f"fennimar: {output}/p0.parquet exists and is no output recorded in {output}/manifest.json; "
                f"move it away or choose another output prefix")
    before = objects(output)
    done = subprocess.run([sys.executable, "-m", "fennimar", "tokenize", *inputs, "-o", output, "-e", ENCODING,
                           "--quiet"], capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stderr) == (1, says + "\n")
    assert objects(output) == before


def test_one_job_at_a_time_in_an_object_store_output(tmp_path, tok, bucket):
    import socket

    local = make_corpus(tmp_path / "in", shards=1, docs=10)
    lock = f"{bucket}/out/.fennimar.lock".removeprefix("s3://")
    holder = {"host": socket.gethostname(), "pid": os.getpid(), "time": time.time()}
    _fs().pipe_file(lock, json.dumps(holder).encode())
    with pytest.raises(CorpusError, match=f"another job is writing {bucket}/out \\(pid {os.getpid()} on "):
        tokenize([str(local / "p0.jsonl.zst")], f"{bucket}/out", ENCODING, progress=False)
    # The lock of a job that died is taken over, and released at the end.
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    _fs().pipe_file(lock, json.dumps({**holder, "pid": int(dead.stdout)}).encode())
    tokenize([str(local / "p0.jsonl.zst")], f"{bucket}/out", ENCODING, progress=False)
    assert set(objects(f"{bucket}/out")) == {"manifest.json", "p0.parquet"}


@pytest.mark.parametrize("stale", [False, True], ids=["no lock", "a dead job's lock"])
def test_of_jobs_racing_for_the_lock_exactly_one_wins(bucket, stale):
    from concurrent.futures import ThreadPoolExecutor

    from fennimar.corpus.object_lock import ObjectLock
    from fennimar.corpus.place import place_of as as_path

    output = as_path(f"{bucket}/out")
    if stale:
        _fs().pipe_file(f"{bucket}/out/.fennimar.lock".removeprefix("s3://"),
                        json.dumps({"host": "elsewhere", "pid": 1, "time": time.time() - 3600}).encode())
    locks = [ObjectLock(output, ".fennimar.lock") for _ in range(8)]
    start = threading.Barrier(len(locks))

    def take(lock):
        start.wait()
        try:
            lock.acquire()
            return True
        except CorpusError as exc:
            assert str(exc).startswith(f"fennimar: another job is writing {bucket}/out")
            return False

    with ThreadPoolExecutor(len(locks)) as pool:
        won = list(pool.map(take, locks))
    try:
        assert won.count(True) == 1
    finally:
        for lock in locks:
            lock.release()


def test_a_job_whose_lock_was_taken_over_writes_nothing_more(tmp_path, tok, bucket, monkeypatch):
    from fennimar.corpus import object_lock

    local = make_corpus(tmp_path / "in", shards=3, docs=200)
    lock = f"{bucket}/out/.fennimar.lock".removeprefix("s3://")
    original = object_lock.ObjectLock.acquire

    def acquire_then_lose(self):
        original(self)
        _fs().pipe_file(lock, json.dumps({"host": "elsewhere", "pid": 1, "time": time.time(), "job": "B"}).encode())

    monkeypatch.setattr(object_lock.ObjectLock, "acquire", acquire_then_lose)
    with pytest.raises(CorpusError, match=f"^fennimar: another job took over {bucket}/out while this one was"):
        tokenize([str(local / "*.jsonl.zst")], f"{bucket}/out", ENCODING, progress=False, workers=1,
                 batch_bytes=1024)
    # The other job's lock is left alone, and nothing else was written.
    assert set(objects(f"{bucket}/out")) == {".fennimar.lock"}
    assert json.loads(_fs().cat_file(lock))["job"] == "B"


def test_an_unfinished_upload_of_a_killed_job_is_aborted(tmp_path, tok, bucket):
    local = make_corpus(tmp_path / "in", shards=1, docs=10)
    store = _fs()
    name, key = bucket.removeprefix("s3://").split("/", 1)
    store.call_s3("create_multipart_upload", Bucket=name, Key=f"{key}/out/p0.parquet")
    assert [u for u in store.list_multipart_uploads(name) if u["Key"].startswith(f"{key}/out/")]
    tokenize([str(local / "p0.jsonl.zst")], f"{bucket}/out", ENCODING, progress=False)
    assert not [u for u in store.list_multipart_uploads(name) if u["Key"].startswith(f"{key}/")]


@pytest.mark.parametrize("named", ["by its URI", "by a glob"])
def test_an_input_replaced_while_it_is_read_is_not_taken(tmp_path, tok, bucket, monkeypatch, named):
    from fennimar.corpus import task as task_module

    local = make_corpus(tmp_path / "in", shards=1, docs=400)
    corpus = upload(local, f"{bucket}/corpus")
    original = task_module.read_batches

    def replaced_after_the_first_batch(path, *args, **kwargs):
        for i, batch in enumerate(original(path, *args, **kwargs)):
            if i == 0:
                _fs().put_file(str(local / "book.txt"), str(path).removeprefix("s3://"))
            yield batch

    monkeypatch.setattr(task_module, "read_batches", replaced_after_the_first_batch)
    with pytest.raises(CorpusError, match=f"^fennimar: {corpus}/p0.jsonl.zst was replaced while it was read"):
        tokenize([f"{corpus}/p0.jsonl.zst" if named == "by its URI" else f"{corpus}/p0*.jsonl.zst"], f"{bucket}/out",
                 ENCODING, progress=False, batch_bytes=1024, workers=1)
    assert set(objects(f"{bucket}/out")) == {"manifest.json"}


def test_staging_left_by_a_killed_worker_is_removed_and_a_live_ones_kept(tmp_path, tok, bucket):
    import tempfile

    from fennimar.corpus.object_place import STAGING_PREFIX

    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    abandoned = Path(tempfile.gettempdir()) / f"{STAGING_PREFIX}{int(dead.stdout)}-test"
    live = Path(tempfile.gettempdir()) / f"{STAGING_PREFIX}{os.getpid()}-test"
    for staging in (abandoned, live):
        staging.mkdir()
        (staging / "p0.parquet").write_bytes(b"half a shard")
    try:
        local = make_corpus(tmp_path / "in", shards=1, docs=10)
        tokenize([str(local / "p0.jsonl.zst")], f"{bucket}/out", ENCODING, progress=False)
        assert not abandoned.exists() and live.exists()
    finally:
        for staging in (abandoned, live):
            shutil.rmtree(staging, ignore_errors=True)


def test_tasks_sent_to_ray_nodes_carry_no_credentials():
    from fennimar.corpus.options import JobOptions
    from fennimar.corpus.ray_engine import _without_credentials
    from fennimar.corpus.task import Task

    environment = {"AWS_ENDPOINT_URL": "http://127.0.0.1:1", "AWS_REGION": "r", "AWS_ACCESS_KEY_ID": "id",
                   "AWS_SECRET_ACCESS_KEY": "s", "AWS_SESSION_TOKEN": "t", "HF_TOKEN": "h",
                   "GOOGLE_APPLICATION_CREDENTIALS": "/k.json"}
    options = {"endpoint_url": "http://127.0.0.1:1", "key": "id", "secret": "s", "token": "t",
               "requester_pays": True}
    task = Task(input="s3://b/x.jsonl", stem="x", output_dir="s3://b/out", options=JobOptions(),
                storage_options=options, storage_environment=environment)
    sent = _without_credentials(task)
    assert sent.storage_environment == {"AWS_ENDPOINT_URL": "http://127.0.0.1:1", "AWS_REGION": "r"}
    assert sent.storage_options == {"endpoint_url": "http://127.0.0.1:1", "requester_pays": True}


HOLDS = {"between tasks": {"hold_after_records": 3}, "mid-task": {"hold": "t03.jsonl"},
         # the shard's bytes are about to go: A's upload was checked against the lock already
         "mid-upload": {"hold_upload": "t03.parquet"}}


@pytest.mark.parametrize("stopped", list(HOLDS))
def test_a_job_stopped_while_another_took_its_output_over_writes_nothing_more(tmp_path, tok, bucket, stopped):
    """Job A stops itself at a known point; its lock is aged (rewritten with an old
    time); job B takes the output over with other options and finishes; A goes on
    and writes nothing more: B's shards stay B's."""
    from corpus_files import write_jsonl

    (tmp_path / "in").mkdir()
    for i in range(8):
        write_jsonl(tmp_path / "in" / f"t{i:02d}.jsonl", [{"text": f"task {i} document {j} " * 20} for j in range(30)])
    inputs = [str(tmp_path / "in" / "*.jsonl")]
    out = f"{bucket}/out"
    lock = f"{out}/.fennimar.lock".removeprefix("s3://")
    held = {**HOLDS[stopped], "hold_mode": "stop"}
    b_options = dict(append_eos=True, progress=False, workers=1, batch_bytes=1024)
    with HeldJob([*inputs, "-o", out, "-e", ENCODING, "--quiet", "--workers", "1", "--batch-bytes", "1024"],
                 notes="r", **held) as a:
        a.wait_stopped()
        assert a.wait_for("r", 3).count("r") == 3
        holder = json.loads(_fs().cat_file(lock))
        _fs().pipe_file(lock, json.dumps({**holder, "time": holder["time"] - 3600}).encode())
        tokenize(inputs, out, ENCODING, overwrite=True, **b_options)
        a.signal(signal.SIGCONT)
        status, _, err = a.finish()
    assert (status, err) == (1, f"fennimar: another job took over {out} while this one was stopped; "
                                f"this job ended (its finished shards are kept)\n")
    tokenize(inputs, f"{bucket}/reference", ENCODING, **b_options)
    assert outputs(objects(out)) == outputs(objects(f"{bucket}/reference"))
    manifest = json.loads(objects(out)["manifest.json"])
    assert manifest["options"]["eos_id"] == tok.eot_token and len(manifest["shards"]) == 8
    assert tokenize(inputs, out, ENCODING, **b_options).tasks_skipped == 8


def test_a_lock_from_the_future_is_refused_with_how_to_clear_it(tmp_path, tok, bucket):
    """A holder whose clock is ahead is live while it refreshes; the message says what to do if it is gone."""
    local = make_corpus(tmp_path / "in", shards=1, docs=10)
    lock = f"{bucket}/out/.fennimar.lock"
    _fs().pipe_file(lock.removeprefix("s3://"),
                    json.dumps({"host": "elsewhere", "pid": 7, "time": time.time() + 10 * 365 * 86400}).encode())
    with pytest.raises(CorpusError) as err:
        tokenize([str(local / "p0.jsonl.zst")], f"{bucket}/out", ENCODING, progress=False)
    assert str(err.value) == (f"fennimar: another job is writing {bucket}/out (pid 7 on elsewhere); if no job is, "
                              f"delete {lock} (or wait 5 minutes after its last refresh)")
    _fs().rm_file(lock.removeprefix("s3://"))
    tokenize([str(local / "p0.jsonl.zst")], f"{bucket}/out", ENCODING, progress=False)
