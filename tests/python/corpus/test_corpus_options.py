"""The job's options, spelled once in one table: the command line, tokenize()'s
keyword arguments and JobOptions come from it; the store's settings travel with
the job, never through the caller's environment."""

from __future__ import annotations

import argparse
import inspect
import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import fields

import pytest

from corpus_files import write_jsonl
from object_store_files import make_corpus, objects
from fennimar.chat_columns import chat_settings_of
from fennimar.corpus import tokenize
from fennimar.corpus.cli import add_tokenize_parser
from fennimar.corpus.options import OPTIONS, JobOptions

ENCODING = "cl100k_base"
# What manifest.json's "options" holds: a job of an earlier release resumes only while these stay.
MANIFEST_OPTIONS = {"format", "field", "column", "keep", "bos_id", "eos_id", "allow_special", "skip_bad",
                    "batch_bytes", "split_bytes", "shard_size", "shuffle", "dtype"}
# --chat is one row whose flags are the chat renderer's (shared with `fennimar count --chat`).
CHAT_FLAGS = {"chat", "chat_format", "tools_field", "chat_option"}


def _parsed(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="fennimar")
    add_tokenize_parser(parser.add_subparsers())
    return parser.parse_args(["tokenize", *argv])


def test_the_command_line_and_tokenize_take_the_same_options_with_the_same_defaults():
    parameters = inspect.signature(tokenize).parameters
    args = _parsed(["in.jsonl", "-o", "out"])
    on_the_command_line = {o.name for o in OPTIONS if o.flags is not None}
    assert on_the_command_line <= set(parameters)
    assert set(vars(args)) - {"func"} == on_the_command_line | CHAT_FLAGS
    assert chat_settings_of(args) is None and parameters["chat"].default is None
    for name in on_the_command_line - {"inputs", "output", "chat"}:
        default = parameters[name].default
        # Repeatable options start empty on the command line, and as () or None in tokenize().
        assert getattr(args, name) == (list(default or []) if isinstance(getattr(args, name), list) else default), name


def test_job_options_are_the_tables_job_rows_and_what_the_manifest_holds():
    assert {f.name for f in fields(JobOptions)} == {o.name for o in OPTIONS if o.job} == MANIFEST_OPTIONS | {"chat"}
    # A job without conversations records exactly what earlier releases recorded.
    assert set(JobOptions().manifest_entry()) == MANIFEST_OPTIONS


@pytest.mark.parametrize("argv, name, value", [
    (["--quiet"], "progress", False),
    (["--storage-option", "a=1", "--storage-option", "b=2"], "storage_options", ["a=1", "b=2"]),
    (["--keep", "id", "--keep", "url"], "keep", ["id", "url"]),
    (["--shard-size", "100"], "shard_size", 100),
    (["-e", "o200k_base"], "encoding", "o200k_base"),
])
def test_command_line_flags_set_the_tokenize_keyword_the_table_names(argv, name, value):
    assert getattr(_parsed(["in.jsonl", "-o", "out", *argv]), name) == value


def test_an_unknown_keyword_of_tokenize_is_a_type_error(tmp_path):
    with pytest.raises(TypeError, match="formt"):
        tokenize([tmp_path / "a.jsonl"], tmp_path / "out", ENCODING, formt="bin")


def _in_a_thread(call):
    """`call()` from a second thread: a process with two threads starts its workers
    from a fork server, which must be given the store's environment."""
    with ThreadPoolExecutor(1) as pool:
        return pool.submit(call).result()


@pytest.mark.parametrize("workers", [1, 2])
def test_a_local_job_leaves_the_callers_environment_unchanged(tmp_path, cl100k, workers):
    (tmp_path / "in").mkdir()
    for i in range(3):
        write_jsonl(tmp_path / "in" / f"p{i}.jsonl", [{"text": f"doc {i} {j}"} for j in range(20)])
    before = dict(os.environ)
    summary = _in_a_thread(lambda: tokenize([str(tmp_path / "in" / "*.jsonl")], tmp_path / "out", ENCODING,
                                            progress=False, workers=workers))
    assert summary.tasks == 3 and summary.documents == 60
    assert dict(os.environ) == before


@pytest.mark.parametrize("workers", [1, 2])
def test_an_s3_job_leaves_the_callers_environment_unchanged(tmp_path, cl100k, bucket, s3_server, workers):
    local = make_corpus(tmp_path / "in", shards=3, docs=30)
    before = dict(os.environ)
    summary = _in_a_thread(lambda: tokenize([str(local / "**/*.jsonl.zst")], f"{bucket}/out", ENCODING,
                                            progress=False, workers=workers,
                                            storage_options={"endpoint_url": os.environ["AWS_ENDPOINT_URL"]}))
    assert summary.tasks == 3
    assert "manifest.json" in objects(f"{bucket}/out")
    assert dict(os.environ) == before
