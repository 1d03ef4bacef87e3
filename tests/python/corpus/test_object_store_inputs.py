"""Inputs and outputs in the local S3 server (SeaweedFS) named in the ways that
went wrong: an output at a bucket's root, object names holding glob
characters, the s3a:// spelling, storage options that look like numbers."""

from __future__ import annotations

import uuid

import pytest

from corpus_files import write_jsonl
from object_store_files import fs, make_corpus, objects, upload
from s3_server import BUCKET
from fennimar.corpus import CorpusError, tokenize

pytestmark = pytest.mark.s3
ENCODING = "cl100k_base"


def _uploads(store, bucket: str) -> list[str]:
    return [u["Key"] for u in store.list_multipart_uploads(bucket)]


def test_an_output_at_a_buckets_root_aborts_the_unfinished_uploads_of_a_killed_job(tmp_path, cl100k, bucket):
    store = fs()
    root = f"fennimar-root-{uuid.uuid4().hex[:8]}"
    store.mkdir(root)
    local = make_corpus(tmp_path / "in", shards=1, docs=10)
    killed = store.call_s3("create_multipart_upload", Bucket=root, Key="p0.parquet")
    shared_bucket, other_prefix = bucket.removeprefix("s3://").split("/", 1)
    elsewhere = store.call_s3("create_multipart_upload", Bucket=shared_bucket, Key=f"{other_prefix}/p0.parquet")
    try:
        assert _uploads(store, root) == ["p0.parquet"]
        tokenize([str(local / "p0.jsonl.zst")], f"s3://{root}", ENCODING, progress=False)
        assert _uploads(store, root) == []
        assert f"{other_prefix}/p0.parquet" in _uploads(store, shared_bucket)  # another bucket's are its own
        assert set(objects(f"s3://{root}")) == {"manifest.json", "p0.parquet"}
    finally:
        store.abort_mpu(shared_bucket, f"{other_prefix}/p0.parquet", elsewhere["UploadId"])
        if root in _uploads(store, root):
            store.abort_mpu(root, "p0.parquet", killed["UploadId"])


# Each object holds a number of documents of its own, so the summary tells which were read.
GLOB_NAMED_OBJECTS = {"br[1].jsonl": 1, "br1.jsonl": 2, "star*.jsonl": 5, "starry.jsonl": 6}


@pytest.fixture(scope="module")
def glob_named_objects(s3_server, tmp_path_factory):
    local = tmp_path_factory.mktemp("glob-named")
    for name, docs in GLOB_NAMED_OBJECTS.items():
        write_jsonl(local / name, [{"text": f"{name} {i}"} for i in range(docs)])
    return upload(local, f"s3://{BUCKET}/{uuid.uuid4().hex[:12]}/corpus")


@pytest.mark.parametrize("given, read", [
    ("br[1].jsonl", ["br[1].jsonl"]),  # an object that exists is that object
    ("star*.jsonl", ["star*.jsonl"]),
    ("br?.jsonl", ["br1.jsonl"]),  # a name no object has is a pattern
    ("br[[]1].jsonl*", ["br[1].jsonl"]),  # a glob character in brackets matches itself
    ("star[*].*", ["star*.jsonl"]),
])
def test_an_object_name_that_exists_is_that_object_even_with_glob_characters(glob_named_objects, bucket, cl100k,
                                                                             given, read):
    summary = tokenize([f"{glob_named_objects}/{given}"], f"{bucket}/out", ENCODING, progress=False)
    assert summary.documents == sum(GLOB_NAMED_OBJECTS[name] for name in read)


def test_the_s3a_spelling_reads_the_same_objects_and_cannot_hide_an_output_inside_the_input(tmp_path, cl100k,
                                                                                            bucket):
    corpus = upload(make_corpus(tmp_path / "in", shards=1, docs=10), f"{bucket}/corpus")
    as_s3a = corpus.replace("s3://", "s3a://", 1)
    with pytest.raises(CorpusError) as info:
        tokenize([f"{as_s3a}/*.jsonl.zst"], f"{corpus}/tokens", ENCODING, progress=False)
    assert str(info.value).startswith(f"fennimar: the output {corpus}/tokens is inside the input prefix {corpus};")
    with pytest.raises(CorpusError, match="is inside the input prefix"):
        tokenize([f"{corpus}/*.jsonl.zst"], f"{as_s3a}/tokens", ENCODING, progress=False)
    summary = tokenize([f"{as_s3a}/p0.jsonl.zst"], f"{bucket}/out", ENCODING, progress=False)
    assert summary.documents == 10


def test_an_access_key_of_digits_is_a_credential_not_a_number(tmp_path, cl100k, bucket):
    corpus = upload(make_corpus(tmp_path / "in", shards=1, docs=10), f"{bucket}/corpus")
    with pytest.raises(CorpusError) as info:
        tokenize([f"{corpus}/p0.jsonl.zst"], f"{bucket}/out", ENCODING, progress=False,
                 storage_options=["key=12345678", "secret=1e5", "max_concurrency=2"])
    message = str(info.value)
    # The store refuses the credentials; no TypeError from a key that became an int.
    assert message.startswith(f"fennimar: cannot read {corpus}/p0.jsonl.zst") and "\n" not in message
    assert "TypeError" not in message
