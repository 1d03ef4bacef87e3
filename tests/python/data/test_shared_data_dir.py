"""Several installs, one data directory: each build keeps its own compiled
files, and only `fennimar clean` removes those of other builds."""

from __future__ import annotations

import os

import _fennimar
import pytest

import fennimar
from fennimar.__main__ import main
from tiny_encoding import make_encoding

SUFFIX = _fennimar._compiled_file_suffix
OTHER_BUILDS = ("tiny@0.3.9-f2-64.fmc", "tiny@0.4.0-f1-64.fmc", "tiny.fmc")  # the last: named before builds were


@pytest.fixture
def shared(tmp_path):
    make_encoding(tmp_path)
    for name in OTHER_BUILDS:
        (tmp_path / name).write_bytes(b"another build's tables")
    yield tmp_path
    fennimar.clear_cache()


def stamps(directory, names):
    return {n: (os.stat(directory / n).st_mtime_ns, (directory / n).read_bytes()) for n in names}


def test_the_suffix_names_this_release_format_and_word_size():
    assert SUFFIX.startswith(f"@{fennimar.__version__}-f") and SUFFIX.endswith("-64.fmc")


def test_a_build_leaves_other_builds_compiled_files_alone(shared):
    before = stamps(shared, OTHER_BUILDS)
    tok = fennimar.Tokenizer("tiny", str(shared))
    assert (shared / f"tiny{SUFFIX}").is_file()
    fennimar.Tokenizer("tiny", str(shared))  # a second process-like load uses it as it is
    assert fennimar.Tokenizer("tiny", str(shared)).encode_ordinary("hello world") == tok.encode_ordinary("hello world")
    assert stamps(shared, OTHER_BUILDS) == before


def test_clean_removes_other_builds_and_gone_encodings_only(shared, capsys):
    fennimar.Tokenizer("tiny", str(shared))
    (shared / f"gone{SUFFIX}").write_bytes(b"tables of an encoding since removed")
    data_files = sorted(p.name for p in shared.iterdir() if not p.name.endswith(".fmc"))
    stale = sorted([*OTHER_BUILDS, f"gone{SUFFIX}"])

    assert main(["clean", "--data-dir", str(shared), "--dry-run"]) == 0
    assert capsys.readouterr().out.splitlines() == [f"would remove {n}" for n in stale]
    assert all((shared / n).exists() for n in stale)

    assert main(["clean", "--data-dir", str(shared)]) == 0
    assert capsys.readouterr().out.splitlines() == [f"removed {n}" for n in stale]
    assert sorted(p.name for p in shared.iterdir()) == sorted([*data_files, f"tiny{SUFFIX}"])

    assert main(["clean", "--data-dir", str(shared)]) == 0
    assert capsys.readouterr().out == f"no stale compiled files in {shared}\n"


def test_clean_names_what_only_looks_like_a_compiled_file_and_goes_on(shared, capsys):
    # A directory and a named pipe under names of other builds' files; a link
    # to a directory is a link: removed, and what it points at is kept.
    (shared / "tiny@0.2.0-f1-64.fmc").mkdir()
    (shared / "tiny@0.2.0-f1-64.fmc" / "inside").write_bytes(b"kept")
    os.mkfifo(shared / "tiny@0.2.1-f1-64.fmc")
    (shared / "elsewhere").mkdir()
    (shared / "tiny@0.2.2-f1-64.fmc").symlink_to(shared / "elsewhere", target_is_directory=True)
    skipped = ["tiny@0.2.0-f1-64.fmc", "tiny@0.2.1-f1-64.fmc"]
    removed = sorted([*OTHER_BUILDS, "tiny@0.2.2-f1-64.fmc"])
    notes = [f"skipped {n}: not a regular file or a symbolic link; left as it is" for n in skipped]
    for argv, verb in ((["--dry-run"], "would remove"), ([], "removed")):
        assert main(["clean", "--data-dir", str(shared), *argv]) == 0
        assert capsys.readouterr().out.splitlines() == [f"{verb} {n}" for n in removed] + notes
    assert main(["clean", "--data-dir", str(shared)]) == 0  # and again: nothing left to stop at
    assert capsys.readouterr().out.splitlines() == notes + [f"no stale compiled files in {shared}"]
    assert (shared / "tiny@0.2.0-f1-64.fmc" / "inside").read_bytes() == b"kept" and (shared / "elsewhere").is_dir()
