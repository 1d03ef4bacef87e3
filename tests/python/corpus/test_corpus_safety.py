"""fennimar.corpus against careless and hostile use: a job never writes over
its inputs or over files it did not make, deletes nothing outside its output,
trusts no manifest it has not checked, runs alone in its output directory,
leaves no worker behind and stops with one line, never a traceback."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from corpus_files import READERS, expected, tree_bytes, write_jsonl, write_parquet
from fennimar.__main__ import main
from fennimar.corpus import CorpusError, tokenize

ENCODING = "cl100k_base"


@pytest.fixture(scope="module")
def tok(cl100k):
    return cl100k


def run(inputs, out, **options):
    return tokenize([str(p) for p in inputs], out, ENCODING, progress=False, **{"workers": 1, **options})


def slow_inputs(directory: Path, shards: int = 4) -> list[Path]:
    """Inputs that take a few seconds, so that a test can act while a job runs."""
    directory.mkdir(parents=True, exist_ok=True)
    words = ["alpha", "βήτα", "東京", "x'y", "123", "  "]
    return [write_jsonl(directory / f"part{i}.jsonl", [{"text": f"{j} " + " ".join(words[(j + k) % 6] for k in range(400))}
                                                      for j in range(3000)]) for i in range(shards)]


def command(inputs, out, *extra) -> list[str]:
    return [sys.executable, "-m", "fennimar", "tokenize", *map(str, inputs), "-o", str(out), "-e", ENCODING,
            "--quiet", "--batch-bytes", "20000", *extra]


def wait_for_partial(out: Path, proc: subprocess.Popen, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while not list(out.glob(".*.partial")):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "the job wrote no shard"
        time.sleep(0.01)


# ---------------------------------------------------------------- what a job may replace


def test_output_named_like_an_input_is_refused_and_nothing_is_written(tmp_path):
    a = tmp_path / "A"
    a.mkdir()
    src = write_parquet(a / "p3.parquet", {"text": ["keep me"]})
    (tmp_path / "L").mkdir()
    (tmp_path / "L" / "p3.parquet").symlink_to(src)
    out = tmp_path / "out"
    out.mkdir()
    (out / "p3.parquet").symlink_to(src)
    cases = [
        ([src], a, "is the input"),  # the input's own directory as the output
        ([tmp_path / "L" / "p3.parquet"], a, "is the input"),  # the input through a symbolic link
        ([src], out, "is the input"),  # an output name that is a link to the input
    ]
    for inputs, output, words in cases:
        before = tree_bytes(tmp_path)
        with pytest.raises(CorpusError, match=words):
            run(inputs, output)
        assert tree_bytes(tmp_path) == before


def test_existing_file_no_manifest_records_is_never_replaced(tmp_path):
    src = write_jsonl(tmp_path / "a.jsonl", [{"text": "x"}])
    out = tmp_path / "out"
    out.mkdir()
    (out / "a.parquet").write_bytes(b"somebody's work")
    for overwrite in (False, True):
        with pytest.raises(CorpusError, match=r"a.parquet exists and is no output recorded"):
            run([src], out, overwrite=overwrite)
    assert tree_bytes(out) == {"a.parquet": b"somebody's work"}


def test_globs_do_not_read_the_jobs_own_output(tmp_path, tok):
    b = tmp_path / "B"
    (b / "raw").mkdir(parents=True)
    write_parquet(b / "raw" / "p.parquet", {"text": ["one", "two"]})
    pattern = str(b / "**" / "*.parquet")
    first = run([pattern], b / "data" / "tok")
    second = run([pattern], b / "data" / "tok")
    assert (first.shards, second.shards, second.shards_skipped) == (1, 1, 1)
    assert READERS["parquet"](b / "data" / "tok" / "p") == expected(tok, ["one", "two"])


UNSAFE_RECORDS = [
    # (shard, file name) of a tampered manifest record
    ("a", "../victim.txt"),
    ("a", "VICTIM"),  # the victim's absolute path
    ("a", "sub/../../victim.txt"),
    ("a", "./a.parquet"),
    ("a", "a.txt"),  # not a name the Parquet format gives shard "a"
    ("link", "link.parquet"),  # a symbolic link to the victim
]


@pytest.mark.parametrize("stem,name", UNSAFE_RECORDS)
def test_overwrite_deletes_only_files_the_old_job_could_have_made(tmp_path, stem, name):
    src = write_jsonl(tmp_path / "a.jsonl", [{"text": "x"}])
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    name = name.replace("VICTIM", str(victim))
    out = tmp_path / "out"
    run([src], out)
    (out / "link.parquet").symlink_to(victim)
    manifest = json.loads((out / "manifest.json").read_text())
    manifest["shards"][stem] = {**manifest["shards"]["a"], "files": {name: {"bytes": 8, "sha256": "0" * 64}}}
    for where in ("shards", "writing"):
        if where == "writing":
            del manifest["shards"][stem]
            manifest["writing"] = [name]
        (out / "manifest.json").write_text(json.dumps(manifest))
        before = tree_bytes(tmp_path)
        with pytest.raises(CorpusError, match="nothing was deleted") as err:
            run([src], out, overwrite=True, format="bin")
        assert name in str(err.value)
        assert tree_bytes(tmp_path) == before


# ---------------------------------------------------------------- options


@pytest.mark.parametrize("options,words", [
    ({"batch_bytes": 0}, "--batch-bytes must be at least 1, not 0"),
    ({"batch_bytes": -1}, "--batch-bytes must be at least 1, not -1"),
    ({"batch_bytes": "4096"}, "--batch-bytes must be a whole number"),
    ({"workers": 0}, "--workers must be at least 1, not 0"),
    ({"workers": -5}, "--workers must be at least 1, not -5"),
    ({"workers": "3"}, "--workers must be a whole number, not '3'"),
    ({"workers": True}, "--workers must be a whole number"),
    ({"keep": ["input_ids"]}, "two input_ids columns"),
    ({"keep": ["id", "id"]}, "--keep id is given twice"),
], ids=lambda v: str(v))
def test_bad_options_are_refused_before_anything_is_written(tmp_path, options, words):
    src = write_jsonl(tmp_path / "a.jsonl", [{"text": "x", "id": 1}])
    with pytest.raises(CorpusError, match=words):
        run([src], tmp_path / "out", **options)
    assert not (tmp_path / "out").exists()


def test_cli_options_out_of_range_give_one_line(tmp_path, capsys):
    src = write_jsonl(tmp_path / "a.jsonl", [{"text": "x"}])
    for flag in (["--workers", "0"], ["--workers", "-1"], ["--batch-bytes", "0"]):
        assert main(["tokenize", str(src), "-o", str(tmp_path / "out"), "--quiet", *flag]) == 1
        err = capsys.readouterr().err
        assert err.startswith("fennimar: ") and err.count("\n") == 1, err


# ---------------------------------------------------------------- resume trusts nothing


def _drop_output_and_files_record(out: Path, src: Path) -> None:
    (out / "a.parquet").unlink()
    manifest = json.loads((out / "manifest.json").read_text())
    manifest["shards"]["a"]["files"] = {}
    (out / "manifest.json").write_text(json.dumps(manifest))


def _flip_a_byte(out: Path, src: Path) -> None:
    data = bytearray((out / "a.parquet").read_bytes())
    data[len(data) // 2] ^= 0x40
    (out / "a.parquet").write_bytes(bytes(data))


def _rewrite_input_same_size(out: Path, src: Path) -> None:
    src.write_text(src.read_text().replace("first", "FIRST"))


DAMAGE = [_drop_output_and_files_record, _flip_a_byte, _rewrite_input_same_size]


@pytest.mark.parametrize("damage", DAMAGE, ids=[d.__name__.strip("_") for d in DAMAGE])
def test_resume_redoes_a_shard_whose_files_or_input_changed(tmp_path, damage):
    src = write_jsonl(tmp_path / "a.jsonl", [{"text": f"first document {i}"} for i in range(50)])
    other = write_jsonl(tmp_path / "b.jsonl", [{"text": "second"}])
    out = tmp_path / "out"
    run([src, other], out)
    damage(out, src)
    summary = run([src, other], out)
    assert summary.shards_skipped == 1  # b is still done
    fresh = tmp_path / "fresh"
    run([src, other], fresh)
    assert tree_bytes(out) == tree_bytes(fresh)


MALFORMED = [
    ("a list", "[]"),
    ("an int record", None),
    ("no files", "files"),
    ("no documents", "documents"),
    ("not JSON", "{"),
    ("not UTF-8", b"\xff\xfe{}"),
    ("another manifest version", "version"),
]


@pytest.mark.parametrize("what,change", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_manifest_is_refused_in_one_line_and_overwrite_recovers(tmp_path, tok, what, change):
    src = write_jsonl(tmp_path / "a.jsonl", [{"text": "x"}])
    out = tmp_path / "out"
    run([src], out)
    manifest = json.loads((out / "manifest.json").read_text())
    if change is None:
        manifest["shards"]["a"] = 5
    elif change == "version":
        manifest["manifest_version"] = 99
    elif change in ("files", "documents"):
        del manifest["shards"]["a"][change]
    if isinstance(change, bytes):
        data = change
    else:
        data = (change if change in ("[]", "{") else json.dumps(manifest)).encode()
    (out / "manifest.json").write_bytes(data)
    with pytest.raises(CorpusError) as err:
        run([src], out)
    message = str(err.value)
    assert message.startswith(f"fennimar: cannot read {out / 'manifest.json'} (") and message.endswith(
        "); use --overwrite"), message
    assert "\n" not in message
    run([src], out, overwrite=True)
    assert READERS["parquet"](out / "a") == expected(tok, ["x"])


def test_full_disk_while_saving_the_manifest_gives_one_line(tmp_path, capsys, monkeypatch):
    import errno

    from fennimar.corpus import storage

    def full(path, data):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(storage, "write_atomically", full)
    src = write_jsonl(tmp_path / "a.jsonl", [{"text": "x"}])
    assert main(["tokenize", str(src), "-o", str(tmp_path / "out"), "--quiet"]) == 1
    err = capsys.readouterr().err
    assert err == f"fennimar: cannot save {tmp_path / 'out' / 'manifest.json'}: No space left on device " \
                  f"(finished shards are kept; run the same command again to resume)\n"


# ---------------------------------------------------------------- one job, its workers, Ctrl-C


def test_second_job_into_the_same_output_is_refused_and_the_first_ends_well(tmp_path):
    inputs = slow_inputs(tmp_path / "in", shards=2)
    out = tmp_path / "out"
    first = subprocess.Popen(command(inputs, out, "--workers", "1"), stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        wait_for_partial(out, first)
        os.killpg(first.pid, signal.SIGSTOP)  # still running, as far as the second job can tell
        with pytest.raises(CorpusError, match=rf"^fennimar: another job is writing {out} \(pid {first.pid}\)$"):
            tokenize([str(p) for p in inputs], out, ENCODING, progress=False, workers=1, batch_bytes=20000)
        os.killpg(first.pid, signal.SIGCONT)
        _, err = first.communicate(timeout=300)
        assert first.returncode == 0, err
    finally:
        if first.poll() is None:
            os.killpg(first.pid, signal.SIGKILL)
            first.communicate()
    reference = tmp_path / "reference"
    tokenize([str(p) for p in inputs], reference, ENCODING, progress=False, workers=1, batch_bytes=20000)
    assert tree_bytes(out) == tree_bytes(reference)


def test_lock_of_a_dead_job_is_taken_over(tmp_path, tok):
    src = write_jsonl(tmp_path / "a.jsonl", [{"text": "x"}])
    out = tmp_path / "out"
    out.mkdir()
    dead = subprocess.Popen(["true"])
    dead.wait()
    (out / ".fennimar.lock").write_text(f"{dead.pid}\n")
    run([src], out)
    assert sorted(p.name for p in out.iterdir()) == ["a.parquet", "manifest.json"]


def _children(pid: int) -> set[int]:
    found = set()
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.add(int(entry.name))
    return found


def _alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def test_workers_die_when_the_job_is_killed(tmp_path):
    inputs = slow_inputs(tmp_path / "in")
    out = tmp_path / "out"
    job = subprocess.Popen(command(inputs, out, "--workers", "2"), stderr=subprocess.DEVNULL)
    workers: set[int] = set()
    try:
        wait_for_partial(out, job)
        workers = _children(job.pid)
        assert workers
        job.kill()  # the main process alone, as the OOM killer would
        job.wait()
        deadline = time.monotonic() + 20
        while any(map(_alive, workers)) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not [pid for pid in workers if _alive(pid)]
    finally:
        job.kill()
        job.wait()
        for pid in filter(_alive, workers):
            os.kill(pid, signal.SIGKILL)
    # and the next run takes the output over and completes it
    subprocess.run(command(inputs, out, "--workers", "2"), check=True, capture_output=True, timeout=300)


def test_ctrl_c_stops_with_one_line_and_the_job_resumes(tmp_path):
    inputs = slow_inputs(tmp_path / "in")
    out = tmp_path / "out"
    job = subprocess.Popen(command(inputs, out, "--workers", "2"), stderr=subprocess.PIPE, text=True,
                           start_new_session=True)
    wait_for_partial(out, job)
    workers = _children(job.pid)
    os.killpg(job.pid, signal.SIGINT)  # as a terminal sends it, to the whole process group
    _, err = job.communicate(timeout=60)
    assert (job.returncode, err) == (130, "fennimar: interrupted; run the same command again to resume\n")
    assert workers and not [pid for pid in workers if _alive(pid)]
    subprocess.run(command(inputs, out, "--workers", "2"), check=True, capture_output=True, timeout=300)
    reference = tmp_path / "reference"
    subprocess.run(command(inputs, reference, "--workers", "2"), check=True, capture_output=True, timeout=300)
    assert tree_bytes(out) == tree_bytes(reference)
