"""What a Ray worker gets from the job: the encoding's compiled file (so that
it maps the tables rather than building them) and no credentials."""

from __future__ import annotations

import pytest

from corpus_files import tree_bytes, write_jsonl
from fennimar.corpus import CorpusError, tokenize
from fennimar.corpus.encoding_files import compiled_file_name, open_from_files, read_encoding_files

ENCODING = "cl100k_base"


def test_a_tokenizer_reports_whether_it_mapped_a_compiled_file_or_built_the_tables(cl100k, data_dir):
    files = read_encoding_files(ENCODING, data_dir)
    assert compiled_file_name(ENCODING) in files  # the compiled file travels with the data files
    assert open_from_files(ENCODING, files)._tables_origin == "compiled file"
    without = {name: data for name, data in files.items() if name != compiled_file_name(ENCODING)}
    assert open_from_files(ENCODING, without)._tables_origin == "data files"


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A local cluster whose workers see no data directory and hold credentials of their own that the
    S3 server refuses."""
    ray = pytest.importorskip("ray", reason="the Ray engine's tests need the ray extra")
    worker_tmp = tmp_path_factory.mktemp("worker-tmp")
    ray.init(address="local", num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level="ERROR",
             runtime_env={"env_vars": {"FENNIMAR_DATA_DIR": str(tmp_path_factory.mktemp("no-data")),
                                       "TMPDIR": str(worker_tmp), "AWS_ACCESS_KEY_ID": "nobody",
                                       "AWS_SECRET_ACCESS_KEY": "nothing"}})
    yield worker_tmp
    ray.shutdown()


def test_ray_workers_map_the_shipped_compiled_file(cluster, cl100k, tmp_path, monkeypatch):
    from fennimar.corpus import ray_engine

    (tmp_path / "in").mkdir()
    for i in range(3):
        write_jsonl(tmp_path / "in" / f"p{i}.jsonl", [{"text": f"document {j} of {i}"} for j in range(20)])
    origins = tmp_path / "origins"

    # Shipped to the workers by value (a closure): each task notes how its worker's tokenizer got its tables.
    def noting_task(task, encoding, digest, files):
        from fennimar.corpus import ray_engine

        record = ray_engine._ray_task(task, encoding, digest, files)
        with open(origins, "a") as f:
            f.write(ray_engine._tokenizers[digest]._tables_origin + "\n")
        return record

    monkeypatch.setattr(ray_engine, "_ray_task", noting_task)
    tokenize([str(tmp_path / "in" / "*.jsonl")], tmp_path / "ray", ENCODING, engine="ray", progress=False)
    assert origins.read_text().splitlines() == ["compiled file"] * 3
    tokenize([str(tmp_path / "in" / "*.jsonl")], tmp_path / "local", ENCODING, workers=1, progress=False)
    assert tree_bytes(tmp_path / "ray") == tree_bytes(tmp_path / "local")


@pytest.mark.s3
def test_credentials_given_only_as_options_stay_here_and_the_error_says_so(cluster, s3_server, bucket, cl100k,
                                                                           tmp_path, monkeypatch):
    from object_store_files import make_corpus, upload
    from s3_server import ACCESS_KEY, SECRET_KEY

    corpus = upload(make_corpus(tmp_path / "in", shards=1, docs=10), f"{bucket}/corpus")
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        monkeypatch.delenv(name)
    with pytest.raises(CorpusError) as info:
        tokenize([f"{corpus}/p0.jsonl.zst"], f"{bucket}/out", ENCODING, engine="ray", progress=False,
                 storage_options=[f'client_kwargs={{"aws_access_key_id": "{ACCESS_KEY}", '
                                  f'"aws_secret_access_key": "{SECRET_KEY}"}}'])
    message = str(info.value)
    # The driver read the listing with them; the node, with its own refused credentials, could not read.
    assert message.startswith(f"fennimar: cannot read {corpus}/p0.jsonl.zst") and "\n" not in message
    assert "not sent to Ray nodes: each node brings its own" in message
    assert SECRET_KEY not in message
