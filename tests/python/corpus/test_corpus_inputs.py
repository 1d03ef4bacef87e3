"""What a job takes from its command line and inputs: storage options and
their credentials, input names holding glob characters, output names that a
trainer's file could not carry, scheme aliases and the summary's counts."""

from __future__ import annotations

import json
import pickle

import pytest

from corpus_files import write_jsonl
from fennimar.corpus import CorpusError, tokenize
from fennimar.corpus.place import place_of as as_path
from fennimar.corpus.storage import parse_storage_options, typed_options, without_secrets

ENCODING = "cl100k_base"


@pytest.mark.parametrize("item, value", [
    ("key=12345678", "12345678"),  # an access key of digits stays the string it is
    ("secret=1e5", "1e5"),
    ("token=null", "null"),
    ("endpoint_url=http://h:1", "http://h:1"),
    ("empty=", ""),
    ("requester_pays=true", True),
    ("anon=false", False),
    ('client_kwargs={"region_name": "r", "n": 3}', {"region_name": "r", "n": 3}),
    ('config_kwargs={"retries": {"max_attempts": 1}}', {"retries": {"max_attempts": 1}}),
    ("list=[1, 2]", [1, 2]),
    ("eq=a=b", "a=b"),
])
def test_storage_option_values_stay_strings_unless_json_objects_arrays_or_booleans(item, value):
    assert parse_storage_options([item]) == {item.split("=", 1)[0]: value}


@pytest.mark.parametrize("item, says", [
    ("novalue", "--storage-option takes KEY=VALUE, not 'novalue'"),
    ("=x", "--storage-option takes KEY=VALUE, not '=x'"),
    ("client_kwargs={oops", "--storage-option client_kwargs: '{oops' is not valid JSON"),
    ("list=[1,", "--storage-option list: '[1,' is not valid JSON"),
])
def test_bad_storage_options_are_one_line_errors(item, says):
    with pytest.raises(CorpusError) as info:
        parse_storage_options([item])
    assert str(info.value).startswith(f"fennimar: {says}") and "\n" not in str(info.value)


class _FileSystem:
    """Stands for an fsspec file system: options typed by their defaults."""

    retries = 5  # a class attribute, as s3fs declares it

    def __init__(self, anon=False, max_concurrency=1, block=None, timeout=2.5, key=None, **kwargs):
        pass


@pytest.mark.parametrize("given, typed", [
    ({"retries": "3", "max_concurrency": "4", "timeout": "1.5", "anon": "True"},
     {"retries": 3, "max_concurrency": 4, "timeout": 1.5, "anon": True}),
    ({"key": "12345678", "block": "7", "other": "8"}, {"key": "12345678", "block": "7", "other": "8"}),
    ({"retries": 3, "anon": False}, {"retries": 3, "anon": False}),  # already typed (from Python)
])
def test_storage_options_declared_as_numbers_become_numbers(given, typed):
    assert typed_options(_FileSystem, given) == typed


@pytest.mark.parametrize("given, says", [
    ({"retries": "many"}, "--storage-option retries takes a whole number, not 'many'"),
    ({"max_concurrency": "1.5"}, "--storage-option max_concurrency takes a whole number, not '1.5'"),
    ({"timeout": "soon"}, "--storage-option timeout takes a number, not 'soon'"),
    ({"anon": "yes"}, "--storage-option anon takes true or false, not 'yes'"),
])
def test_storage_options_not_of_their_declared_type_are_one_line_errors(given, says):
    with pytest.raises(CorpusError, match=f"^fennimar: {says}$"):
        typed_options(_FileSystem, given)


def test_real_s3_file_system_types_its_options():
    s3fs = pytest.importorskip("s3fs")
    options = typed_options(s3fs.S3FileSystem, parse_storage_options(
        ["key=12345678", "secret=1e5", "retries=2", "anon=false", "max_concurrency=3"]))
    assert options == {"key": "12345678", "secret": "1e5", "retries": 2, "anon": False, "max_concurrency": 3}


SECRETS = ["AKIA-NESTED", "s3cr3t-nested", "sess-nested", "pw-in-url", "hf-token", "/keys/sa.json",
           "Bearer abc", "pass-phrase", "top-secret", "sas-token", "conn-string"]
STORAGE_OPTIONS = {
    "endpoint_url": "https://alice:pw-in-url@s3.example.internal:9000/",
    "secret": "top-secret",
    "client_kwargs": {"aws_access_key_id": "AKIA-NESTED", "aws_secret_access_key": "s3cr3t-nested",
                      "aws_session_token": "sess-nested", "region_name": "eu-1",
                      "endpoint_url": "http://bob:pw-in-url@10.0.0.1"},
    "config_kwargs": {"retries": {"max_attempts": 2}, "proxies": {"https": "http://u:pw-in-url@proxy:3128"}},
    "headers": [{"Authorization": "Bearer abc"}, {"X-Trace": "on"}],
    "token": "/keys/sa.json",
    "ssl": {"keyfile_password": "pass-phrase", "verify": True},
    "azure": {"sas_token": "sas-token", "connection_string": "conn-string", "account_name": "acct"},
    "requester_pays": True,
}
ENVIRONMENT = {"AWS_ENDPOINT_URL": "http://carol:pw-in-url@127.0.0.1:1", "AWS_REGION": "r",
               "AWS_ACCESS_KEY_ID": "AKIA-NESTED", "AWS_SECRET_ACCESS_KEY": "s3cr3t-nested",
               "AWS_SESSION_TOKEN": "sess-nested", "HF_TOKEN": "hf-token",
               "GOOGLE_APPLICATION_CREDENTIALS": "/keys/sa.json", "AWS_WEB_IDENTITY_TOKEN_FILE": "/keys/sa.json"}


def test_credentials_are_filtered_at_every_depth_and_from_urls():
    assert without_secrets(STORAGE_OPTIONS) == {
        "endpoint_url": "https://s3.example.internal:9000/",
        "client_kwargs": {"region_name": "eu-1", "endpoint_url": "http://10.0.0.1"},
        "config_kwargs": {"retries": {"max_attempts": 2}, "proxies": {"https": "http://proxy:3128"}},
        "headers": [{}, {"X-Trace": "on"}],
        "ssl": {"verify": True},
        "azure": {"account_name": "acct"},
        "requester_pays": True,
    }
    assert without_secrets(ENVIRONMENT) == {"AWS_ENDPOINT_URL": "http://127.0.0.1:1", "AWS_REGION": "r"}


def test_a_task_sent_to_ray_holds_no_secret_in_its_bytes():
    """What Ray stores and logs is the pickled task: no credential may be in it."""
    from fennimar.corpus.options import JobOptions
    from fennimar.corpus.ray_engine import _without_credentials
    from fennimar.corpus.task import Task

    task = Task(input="s3://b/x.jsonl", stem="x", output_dir="s3://b/out", options=JobOptions(),
                storage_options=STORAGE_OPTIONS, storage_environment=ENVIRONMENT)
    assert all(secret.encode() in pickle.dumps(task) for secret in SECRETS)  # the fixture holds them all
    sent = pickle.dumps(_without_credentials(task))
    assert [secret for secret in SECRETS if secret.encode() in sent] == []


@pytest.mark.parametrize("options, environment, hinted", [
    ({"key": "k", "secret": "s"}, {"AWS_REGION": "r"}, True),
    ({"client_kwargs": {"aws_secret_access_key": "s"}}, {}, True),
    ({"endpoint_url": "http://u:p@h"}, {}, True),
    ({"key": "k"}, {"AWS_SECRET_ACCESS_KEY": "s"}, False),  # the environment's credentials reach local nodes
    ({"endpoint_url": "http://h"}, {}, False),
])
def test_a_ray_failure_says_nodes_bring_their_own_credentials_when_given_only_as_options(options, environment,
                                                                                          hinted):
    from fennimar.corpus.options import JobOptions
    from fennimar.corpus.ray_engine import _credentials_hint, _unwrap
    from fennimar.corpus.task import Task

    task = Task(input="s3://b/x.jsonl", stem="x", output_dir="s3://b/out", options=JobOptions(),
                storage_options=options, storage_environment=environment)

    class RayTaskError(Exception):
        cause = CorpusError("fennimar: cannot read s3://b/x.jsonl: access denied (Forbidden)")

    message = str(_unwrap(RayTaskError(), _credentials_hint([task])))
    assert message.startswith("fennimar: cannot read s3://b/x.jsonl: access denied") and "\n" not in message
    assert ("each node brings its own" in message) == hinted


@pytest.mark.parametrize("uri", ["s3://alice:pw-in-url@bucket/x.jsonl", "gs://tok@bucket/out"])
def test_a_uri_holding_credentials_is_refused_without_repeating_them(uri):
    with pytest.raises(CorpusError) as info:
        as_path(uri)
    message = str(info.value)
    assert "user-info" in message and "pw-in-url" not in message and "tok@" not in message


@pytest.mark.parametrize("alias, canonical", [("s3a://b/in/x.jsonl", "s3://b/in/x.jsonl"),
                                              ("gcs://b/in", "gs://b/in"), ("S3A://b/k", "s3://b/k")])
def test_scheme_aliases_name_the_same_objects(alias, canonical):
    assert as_path(alias) == as_path(canonical) and str(as_path(alias)) == canonical
    assert as_path(alias).parent.contains(as_path(canonical))


# Each file holds a number of documents of its own, so the summary tells which were read.
GLOB_NAMED_FILES = {"br[1].jsonl": 1, "br1.jsonl": 2, "what?.jsonl": 3, "whatX.jsonl": 4, "star*.jsonl": 5,
                    "starry.jsonl": 6}


@pytest.mark.parametrize("given, read", [
    ("br[1].jsonl", ["br[1].jsonl"]),  # a name that exists is that file
    ("what?.jsonl", ["what?.jsonl"]),
    ("star*.jsonl", ["star*.jsonl"]),
    ("br?.jsonl", ["br1.jsonl"]),  # a name that does not exist is a pattern
    ("br[[]1].jsonl*", ["br[1].jsonl"]),  # a glob character in brackets matches itself
    ("what[?].json*", ["what?.jsonl"]),
    ("star[*].*", ["star*.jsonl"]),
    ("st*.jsonl", ["star*.jsonl", "starry.jsonl"]),
])
def test_an_input_name_that_exists_is_that_file_even_with_glob_characters(tmp_path, cl100k, given, read):
    for name, docs in GLOB_NAMED_FILES.items():
        write_jsonl(tmp_path / name, [{"text": f"{name} {i}"} for i in range(docs)])
    summary = tokenize([str(tmp_path / given)], tmp_path / "out", ENCODING, progress=False)
    assert summary.documents == sum(GLOB_NAMED_FILES[name] for name in read)
    manifest = json.loads((tmp_path / "out" / "manifest.json").read_text())
    assert sorted(record["input"].rsplit("/", 1)[1] for record in manifest["shards"].values()) == sorted(read)


@pytest.mark.parametrize("output, inputs, says", [
    ("with space/o200k", ["doc.jsonl"], "the output path '{tmp}/with space/o200k' holds whitespace"),
    ("tab\there", ["doc.jsonl"], "the output path '{tmp}/tab\\there' holds whitespace"),
    ("nbsp\u00a0here", ["doc.jsonl"], "the output path '{tmp}/nbsp\\xa0here' holds whitespace"),
    ("out", ["my doc.jsonl"], "the shard name 'my doc' holds whitespace"),
    ("out", ["sub dir/doc.jsonl", "doc.jsonl"], "the shard name 'sub dir/doc' holds whitespace"),
])
def test_megatron_output_whose_data_args_would_split_is_refused_before_any_work(tmp_path, cl100k, output, inputs,
                                                                                says):
    for name in inputs:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        write_jsonl(tmp_path / name, [{"text": "a document"}])
    with pytest.raises(CorpusError) as info:
        tokenize([str(tmp_path / name) for name in inputs], tmp_path / output, ENCODING, format="megatron",
                 progress=False)
    message = str(info.value)
    assert message.startswith("fennimar: " + says.format(tmp=tmp_path)) and "megatron-data-args.txt" in message
    assert "\n" not in message
    assert not (tmp_path / output).exists()  # before any work: not even the directory
    # Other formats keep such names: no trainer file splits them.
    tokenize([str(tmp_path / name) for name in inputs], tmp_path / output, ENCODING, format="bin", progress=False)


def test_megatron_data_args_read_back_as_megatron_reads_them(tmp_path, cl100k):
    (tmp_path / "in").mkdir()
    for i in range(3):
        write_jsonl(tmp_path / "in" / f"p{i}.jsonl", [{"text": "words " * (i + 1)}] * (i + 1))
    tokenize([str(tmp_path / "in" / "*.jsonl")], tmp_path / "out", ENCODING, format="megatron", progress=False)
    words = (tmp_path / "out" / "megatron-data-args.txt").read_text().split()
    weights, prefixes = words[0::2], words[1::2]
    assert all(w.isdigit() for w in weights)
    assert prefixes == [str((tmp_path / "out" / f"p{i}").resolve()) for i in range(3)]


def test_the_summary_counts_tasks_already_done_with_thousands_separators():
    from fennimar.corpus.job import Summary

    line = Summary(output="out", tasks=2500, tasks_skipped=2000, output_shards=2500).line()
    assert line.startswith("fennimar: 2,500 tasks (2,000 already done) -> 2,500 output shards,")


@pytest.mark.parametrize("error, kept", [
    (ConnectionError('Could not connect to the endpoint URL: "http://alice:pw-in-url@10.0.0.1:9/b/x.jsonl"'),
     "http://10.0.0.1:9/b/x.jsonl"),
    (PermissionError("denied for https://alice:pw-in-url@s3.example.internal/b"), "https://s3.example.internal/b"),
])
def test_storage_errors_do_not_repeat_credentials_from_urls(error, kept):
    from fennimar.corpus.storage import describe

    text = describe(error)
    assert "pw-in-url" not in text and "alice" not in text and kept in text
