"""The Ray engine on a cluster of three nodes on this machine, with no shared
file system: inputs and outputs in the local S3 server. One node is killed
mid-job; its shards are retried on the others."""

from __future__ import annotations

import pytest

from corpus_files import tree_bytes
from fennimar.corpus import tokenize
from object_store_files import make_corpus, objects, outputs, upload

ray = pytest.importorskip("ray", reason="the Ray engine's tests need the ray extra")
pytestmark = [pytest.mark.s3, pytest.mark.ray_cluster]
ENCODING = "cl100k_base"


@pytest.fixture
def three_nodes(s3_server, cl100k, tmp_path_factory):
    from ray.cluster_utils import Cluster

    # Worker nodes see no data directory: the job ships the encoding's files.
    env = {**s3_server.environment(), "FENNIMAR_DATA_DIR": str(tmp_path_factory.mktemp("no-data"))}
    cluster = Cluster(initialize_head=True, head_node_args={"num_cpus": 1, "include_dashboard": False})
    workers = [cluster.add_node(num_cpus=1) for _ in range(2)]
    cluster.wait_for_nodes()
    ray.init(address=cluster.address, log_to_driver=False, logging_level="ERROR",
             runtime_env={"env_vars": env})
    yield cluster, workers
    ray.shutdown()
    cluster.shutdown()


def test_three_node_job_with_a_node_killed_equals_the_local_engine(tmp_path, bucket, three_nodes, monkeypatch):
    from fennimar.corpus import object_place

    cluster, workers = three_nodes
    local = make_corpus(tmp_path / "in", shards=8, docs=800)
    remote = upload(local, f"{bucket}/corpus")
    options = dict(format="megatron", append_eos=True, progress=False, batch_bytes=4096)
    tokenize([str(local / "**/*.jsonl.zst")], tmp_path / "local", ENCODING, workers=1, **options)

    # A node dies once the first task is recorded, with the others running or waiting.
    killed = []
    append = object_place.ObjectLog.append

    def append_then_kill_a_node(self, stem, record):
        append(self, stem, record)
        if not killed:
            cluster.remove_node(workers[0], allow_graceful=False)
            killed.append(stem)

    monkeypatch.setattr(object_place.ObjectLog, "append", append_then_kill_a_node)
    summary = tokenize([f"{remote}/**/*.jsonl.zst"], f"{bucket}/out", ENCODING, engine="ray", **options)
    assert killed  # while the job ran
    assert summary.tasks == 8
    assert outputs(objects(f"{bucket}/out")) == outputs(tree_bytes(tmp_path / "local"))
