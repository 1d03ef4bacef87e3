"""The Ray engine on a local two-CPU cluster, and the Arrow adapter inside
Hugging Face datasets and Ray Data."""

from __future__ import annotations

import os
import signal
import subprocess
import sys

import pytest

from corpus_files import tree_bytes, write_jsonl, write_parquet
from held_job import HeldJob
from fennimar.corpus import CorpusError, tokenize

ray = pytest.importorskip("ray", reason="the Ray engine's tests need the ray extra")
ENCODING = "cl100k_base"


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A local cluster whose workers' temporary files go to a directory of their own."""
    import fennimar

    try:
        fennimar.get_encoding(ENCODING)
    except Exception as exc:  # noqa: BLE001
        pytest.skip(f"{ENCODING} data not available: {exc}")
    worker_tmp = tmp_path_factory.mktemp("worker-tmp")
    # Two CPUs, like the CI machine; workers see no data directory of ours.
    ray.init(address="local", num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level="ERROR",
             runtime_env={"env_vars": {"FENNIMAR_DATA_DIR": str(tmp_path_factory.mktemp("no-data")),
                                       "TMPDIR": str(worker_tmp)}})
    yield worker_tmp
    ray.shutdown()


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    d = tmp_path_factory.mktemp("ray-in")
    for i in range(4):
        write_jsonl(d / f"p{i}.jsonl.zst", [{"text": f"shard {i} doc {j} " + "text " * (j % 9)} for j in range(200)])
    write_parquet(d / "q.parquet", {"text": ["parquet", "rows", ""]})
    write_jsonl(d / "big.jsonl", [{"text": f"big doc {j} " + "words " * (j % 17)} for j in range(400)])
    return d


@pytest.mark.parametrize("fmt,extra", [
    ("parquet", {}),
    ("megatron", {}),
    # a file cut into tasks, each writing several shuffled shards
    ("megatron", {"split_bytes": 2048, "shard_size": 300, "shuffle": 3}),
])
def test_ray_engine_output_equals_local_engine_output(cluster, corpus, tmp_path, fmt, extra):
    inputs = [str(corpus / "*.jsonl.zst"), str(corpus / "q.parquet")] + ([str(corpus / "big.jsonl")] if extra else [])
    options = dict(format=fmt, append_eos=True, progress=False, batch_bytes=512, **extra)
    tokenize(inputs, tmp_path / "local", ENCODING, workers=2, **options)
    tokenize(inputs, tmp_path / "ray", ENCODING, engine="ray", **options)
    assert tree_bytes(tmp_path / "ray") == tree_bytes(tmp_path / "local")
    assert not list(cluster.glob("fennimar-*"))  # the workers left no encoding files behind


def test_ray_worker_dying_mid_task_is_retried(cluster, corpus, tmp_path, monkeypatch):
    from fennimar.corpus import ray_engine

    inputs = [str(corpus / "p*.jsonl.zst")]
    tokenize(inputs, tmp_path / "local", ENCODING, workers=1, progress=False, batch_bytes=512)
    marker = str(tmp_path / "died")

    # Shipped to the workers by value (a closure): the first worker to find no
    # marker creates it and dies after the first batch of its task.
    def dying_task(task, *args):
        import os

        from fennimar.corpus import ray_engine, task as task_module

        if not os.path.exists(marker):
            def die(*_):
                open(marker, "w").close()
                os._exit(3)

            ray_engine.run_task = lambda task, tok: task_module.run_task(task, tok, die)
        return ray_engine._ray_task(task, *args)

    monkeypatch.setattr(ray_engine, "_ray_task", dying_task)
    tokenize(inputs, tmp_path / "ray", ENCODING, engine="ray", progress=False, batch_bytes=512)
    assert os.path.exists(marker)  # a worker did die
    assert tree_bytes(tmp_path / "ray") == tree_bytes(tmp_path / "local")


def test_ctrl_c_stops_a_ray_job_with_one_line_and_it_resumes(cluster, corpus, tmp_path):
    """The driver is held after its first record, so the job cannot finish before the
    SIGINT; a SIGINT that Ray's driver swallowed would leave it held for ever."""
    arguments = [str(corpus / "p*.jsonl.zst"), "-o", str(tmp_path / "out"), "-e", ENCODING, "--quiet", "--engine",
                 "ray", "--ray-address", ray.get_runtime_context().gcs_address, "--batch-bytes", "512"]
    with HeldJob(arguments, notes="r", hold_after_records=1) as job:
        job.wait_for("r")
        job.signal(signal.SIGINT)  # as a terminal sends it, to the whole process group
        status, _, err = job.finish()
    assert (status, err) == (130, "fennimar: interrupted; run the same command again to resume\n")
    subprocess.run([sys.executable, "-m", "fennimar", "tokenize", *arguments], check=True, capture_output=True,
                   timeout=300)
    tokenize([str(corpus / "p*.jsonl.zst")], tmp_path / "local", ENCODING, workers=1, progress=False,
             batch_bytes=512)
    assert tree_bytes(tmp_path / "out") == tree_bytes(tmp_path / "local")


def test_chat_job_on_ray_equals_the_local_engine(cluster, tmp_path, qwen3):
    from chat_corpus_files import sft_rows, write_sft_parquet

    (tmp_path / "in").mkdir()
    write_jsonl(tmp_path / "in" / "a.jsonl", [*sft_rows(60, seed=1), {"messages": [{"role": "bot", "content": "x"}]}])
    write_sft_parquet(tmp_path / "in" / "b.parquet", sft_rows(60, seed=2))
    options = dict(chat=True, skip_bad=True, keep=["id"], batch_bytes=2048, split_bytes=8000, progress=False)
    tokenize([str(tmp_path / "in" / "*")], tmp_path / "local", "qwen3", workers=2, **options)
    summary = tokenize([str(tmp_path / "in" / "*")], tmp_path / "ray", "qwen3", engine="ray", **options)
    assert tree_bytes(tmp_path / "ray") == tree_bytes(tmp_path / "local")
    assert (summary.documents, summary.bad_documents) == (120, 1)


def _duplicate_columns(path):
    import pyarrow as pa
    import pyarrow.parquet as pq

    pq.write_table(pa.Table.from_arrays([pa.array(["a"]), pa.array(["b"])], names=["text", "text"]), path)
    return path


@pytest.mark.parametrize("make,words", [
    (lambda d: write_jsonl(d / "bad.jsonl", [{"text": "ok"}, b"{oops"]), r"bad.jsonl, line 2: invalid JSON"),
    (lambda d: _duplicate_columns(d / "dup.parquet"), r'dup.parquet: the column "text" appears 2 times'),
], ids=["jsonl", "parquet"])
def test_ray_engine_reports_bad_input_in_one_line(cluster, tmp_path, make, words):
    with pytest.raises(CorpusError, match=words) as err:
        tokenize([make(tmp_path)], tmp_path / "out", ENCODING, engine="ray", progress=False)
    assert "\n" not in str(err.value)


# Ray Data's own start-up trips over deprecations inside Ray.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_arrow_adapter_in_ray_data_map_batches(cluster):
    import ray.data

    import fennimar
    import fennimar.arrow

    tok = fennimar.get_encoding(ENCODING)
    texts = [f"row {i} " + "ab " * i for i in range(50)]
    ds = ray.data.from_items([{"text": t} for t in texts]).map_batches(
        lambda t: fennimar.arrow.encode_table(ENCODING, t), batch_format="pyarrow", batch_size=16)
    rows = sorted(ds.take_all(), key=lambda r: texts.index(r["text"]))
    assert [list(r["input_ids"]) for r in rows] == [tok.encode_ordinary(t) for t in texts]

