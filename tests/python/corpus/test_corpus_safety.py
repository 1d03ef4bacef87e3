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
from pathlib import Path

import pytest

from corpus_files import READERS, expected, tree_bytes, write_jsonl, write_parquet
from held_job import HeldJob
from fennimar.__main__ import main
from fennimar.corpus import CorpusError, tokenize

ENCODING = "cl100k_base"


@pytest.fixture(scope="module")
def tok(cl100k):
    return cl100k


def run(inputs, out, **options):
    return tokenize([str(p) for p in inputs], out, ENCODING, progress=False, **{"workers": 1, **options})


def small_inputs(directory: Path, shards: int = 4) -> list[Path]:
    """Inputs of a few batches each (with --batch-bytes 20000): a held job stops
    inside its first task, whatever the machine's speed."""
    directory.mkdir(parents=True, exist_ok=True)
    words = ["alpha", "βήτα", "東京", "x'y", "123", "  "]
    return [write_jsonl(directory / f"part{i}.jsonl", [{"text": f"{j} " + " ".join(words[(j + k) % 6] for k in range(40))}
                                                      for j in range(300)]) for i in range(shards)]


def arguments(inputs, out, *extra) -> list[str]:
    return [*map(str, inputs), "-o", str(out), "-e", ENCODING, "--quiet", "--batch-bytes", "20000", *extra]


def command(inputs, out, *extra) -> list[str]:
    return [sys.executable, "-m", "fennimar", "tokenize", *arguments(inputs, out, *extra)]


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
    assert (first.tasks, second.tasks, second.tasks_skipped) == (1, 1, 1)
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
    ({"keep": ["id", "id"]}, '--keep "id" is given twice'),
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
    assert summary.tasks_skipped == 1  # b is still done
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
    ("text bytes not a count", "text_bytes"),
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
    elif change == "text_bytes":
        manifest["shards"]["a"][change] = "1 MB"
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

    from fennimar.corpus import local_place

    def full(path, data):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(local_place, "write_atomically", full)
    src = write_jsonl(tmp_path / "a.jsonl", [{"text": "x"}])
    assert main(["tokenize", str(src), "-o", str(tmp_path / "out"), "--quiet"]) == 1
    err = capsys.readouterr().err
    assert err == f"fennimar: cannot save {tmp_path / 'out' / 'manifest.json'}: No space left on device " \
                  f"(finished shards are kept; run the same command again to resume)\n"


# ---------------------------------------------------------------- one job, its workers, Ctrl-C


def test_second_job_into_the_same_output_is_refused_and_the_first_ends_well(tmp_path):
    inputs = small_inputs(tmp_path / "in", shards=2)
    out = tmp_path / "out"
    with HeldJob(arguments(inputs, out, "--workers", "1"), hold="part0.jsonl", notes="h") as first:
        first.wait_for("h")  # inside its first task, which it cannot finish before the release
        with pytest.raises(CorpusError, match=rf"^fennimar: another job is writing {out} \(pid {first.proc.pid}\)$"):
            tokenize([str(p) for p in inputs], out, ENCODING, progress=False, workers=1, batch_bytes=20000)
        first.release()
        status, _, err = first.finish()
        assert status == 0, err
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


def test_workers_die_when_the_job_is_killed(tmp_path):
    inputs = small_inputs(tmp_path / "in")
    out = tmp_path / "out"
    with HeldJob(arguments(inputs, out, "--workers", "2"), hold="*", notes="h") as job:
        job.wait_for("h", 2)  # both workers inside a task
        assert len(_children(job.proc.pid)) == 2
        os.kill(job.proc.pid, signal.SIGKILL)  # the main process alone, as the OOM killer would
        job.wait_gone()  # every process that could write a note has ended
    # and the next run takes the output over and completes it
    subprocess.run(command(inputs, out, "--workers", "2"), check=True, capture_output=True, timeout=300)


INTERRUPTED = "fennimar: interrupted; run the same command again to resume\n"


@pytest.mark.parametrize("where", ["mid-task", "workers starting"])
def test_ctrl_c_stops_with_one_line_and_the_job_resumes(tmp_path, where):
    """Ctrl-C while the job provably cannot finish by itself: held tasks, or workers
    held while they start. A lost SIGINT shows as a job that never ends."""
    inputs = small_inputs(tmp_path / "in")
    out = tmp_path / "out"
    held = {"hold": "*", "notes": "h"} if where == "mid-task" else {"hold_start": True}
    with HeldJob(arguments(inputs, out, "--workers", "2"), **held) as job:
        if where == "mid-task":
            job.wait_for("h", 2)
        else:
            notes = job.wait_for("BU", 2)
            assert notes.count("B") == 2, "a worker starts able to take SIGINT before it ignores it"
        workers = _children(job.proc.pid)
        job.signal(signal.SIGINT)  # as a terminal sends it, to the whole process group
        job.release()  # workers still starting meet the SIGINT now, if they can
        status, _, err = job.finish()
        job.wait_gone()
    assert (status, err) == (130, INTERRUPTED)
    assert len(workers) == 2
    subprocess.run(command(inputs, out, "--workers", "2"), check=True, capture_output=True, timeout=300)
    reference = tmp_path / "reference"
    subprocess.run(command(inputs, reference, "--workers", "2"), check=True, capture_output=True, timeout=300)
    assert tree_bytes(out) == tree_bytes(reference)


@pytest.mark.parametrize("stopped", ["between tasks", "mid-task"])
def test_a_job_whose_lock_file_was_removed_writes_nothing_more(tmp_path, stopped):
    """The local lock cannot be taken over while its job lives, only lost with its
    file: job A stops itself at a known point, its lock file is deleted, job B
    writes the output with other options, then A goes on."""
    inputs = small_inputs(tmp_path / "in", shards=6)
    out = tmp_path / "out"
    held = {"hold_after_records": 3, "hold_mode": "stop"} if stopped == "between tasks" else {"hold": "part3.jsonl", "hold_mode": "stop"}
    b_options = dict(append_eos=True, progress=False, workers=1, batch_bytes=20000)
    with HeldJob(arguments(inputs, out, "--workers", "1"), notes="r", **held) as a:
        a.wait_stopped()
        (out / ".fennimar.lock").unlink()
        tokenize([str(p) for p in inputs], out, ENCODING, overwrite=True, **b_options)
        a.signal(signal.SIGCONT)
        status, _, err = a.finish()
    assert (status, err) == (1, f"fennimar: the lock file {out / '.fennimar.lock'} was removed while this job ran, "
                                f"and another job may be writing {out}; this job ended (its finished shards are "
                                f"kept)\n")
    reference = tmp_path / "reference"
    tokenize([str(p) for p in inputs], reference, ENCODING, **b_options)
    assert tree_bytes(out) == tree_bytes(reference)


YEAR = 365 * 86400


@pytest.mark.parametrize("written,modified,stale", [
    (-10, None, False),  # refreshed 10 s ago
    (-400, None, True),  # not refreshed for longer than the take-over time
    (10 * YEAR, -10, False),  # a holder's clock ahead of this one: the store wrote the lock 10 s ago
    (10 * YEAR, -400, True),  # ... 400 s ago: stale, however far its time lies ahead
    (-400, -10, True),  # the holder's own time counts when it is not in the future
])
def test_a_lock_is_stale_after_the_take_over_time_on_this_clock(written, modified, stale):
    from fennimar.corpus import object_lock

    now = __import__("time").time()
    holder = {"host": "elsewhere", "pid": 1, "time": now + written}
    assert object_lock._is_stale(holder, None if modified is None else now + modified) == stale


def _as_killed_mid_job(out: Path, log_lines: list[bytes]) -> None:
    """The output as a job killed mid-run leaves it: the manifest as written at the
    start (no task recorded, every file in "writing") and the log of finished tasks."""
    manifest = json.loads((out / "manifest.json").read_text())
    records = manifest["shards"]
    manifest["writing"] = sorted(name for record in records.values() for name in record["files"])
    manifest["shards"] = {}
    (out / "manifest.json").write_text(json.dumps(manifest))
    (out / "manifest.log").write_bytes(b"".join(line.replace(b"RECORD_A", json.dumps(
        {"shard": "a", "record": records["a"]}).encode()) for line in log_lines))


@pytest.mark.parametrize("log,skipped", [
    ([b"RECORD_A\n"], 1),
    ([b"RECORD_A\n", b'{"shard": "b", "rec'], 1),  # the last line cut short by the crash: b was not recorded
    ([b'{"shard": "b", "rec'], 0),
    ([], 0),
])
def test_a_killed_jobs_log_is_folded_in_on_resume(tmp_path, log, skipped):
    inputs = [write_jsonl(tmp_path / f"{name}.jsonl", [{"text": f"{name} document {i}"} for i in range(20)])
              for name in ("a", "b")]
    out, fresh = tmp_path / "out", tmp_path / "fresh"
    run(inputs, out)
    run(inputs, fresh)
    _as_killed_mid_job(out, log)
    summary = run(inputs, out)
    assert (summary.tasks, summary.tasks_skipped) == (2, skipped)
    assert tree_bytes(out) == tree_bytes(fresh)  # the log folded in and gone


def test_a_manifest_is_written_back_byte_for_byte_with_records_of_other_releases(tmp_path):
    """Records are read into task records and written back whole: nothing is lost or added,
    not a key this release does not know, nor "outputs" missing from an older record."""
    from fennimar.corpus.manifest import load_manifest

    src = write_jsonl(tmp_path / "a.jsonl", [{"text": f"document {i} " + "word " * (i % 50)} for i in range(400)])
    out = tmp_path / "out"
    run([src], out, split_bytes=20000, shard_size=3000)  # records with spans and several output shards
    written = (out / "manifest.json").read_text()
    assert '"input_span"' in written and "-00000-00001." in written
    assert load_manifest(out).to_json() == written
    data = json.loads(written)
    older, newer = list(data["shards"].values())[:2]
    del older["outputs"], older["text_bytes"]
    newer["noted_by_a_later_release"] = {"x": [1, 2]}
    edited = json.dumps(data, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
    (out / "manifest.json").write_text(edited)
    assert load_manifest(out).to_json() == edited


@pytest.mark.parametrize("line", [b"not json\n", b'{"shard": "a", "record": {"files": 3}}\n', b"[]\n", b"RECORD_A\n\xff\n"])
def test_an_unreadable_log_record_is_refused_in_one_line_and_overwrite_recovers(tmp_path, line):
    src = write_jsonl(tmp_path / "a.jsonl", [{"text": "x"}])
    out, fresh = tmp_path / "out", tmp_path / "fresh"
    run([src], out)
    run([src], fresh)
    _as_killed_mid_job(out, [line])
    with pytest.raises(CorpusError) as err:
        run([src], out)
    message = str(err.value)
    assert message.startswith(f"fennimar: cannot read {out / 'manifest.log'} (line ") and message.endswith(
        "); use --overwrite") and "\n" not in message, message
    run([src], out, overwrite=True)
    assert tree_bytes(out) == tree_bytes(fresh)
