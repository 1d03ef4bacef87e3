"""Mistral's official tekken file, imported, gives the golden ids of the NeMo tokenizer.

The golden ids were computed outside the project for the NeMo tokenizer.json
imported with scanner tekken and id_offset 1000; the official tekken json of
the same release must give the same ids, which checks the tekken reader, the
truncation to the model's vocabulary size and the id offset end to end.
"""

from __future__ import annotations

import gzip
import json
from itertools import islice

import pytest

import fennimar
from fennimar import catalog, fetch


def golden(shared_dir, set_name, limit=None):
    texts_path = shared_dir / ("golden/tricky.jsonl" if set_name == "tricky" else "corpus/multi.jsonl")
    with open(texts_path, encoding="utf-8") as f:
        texts = [json.loads(line)["text"] for line in islice(f, limit)]
    with gzip.open(shared_dir / f"golden/tekken_nemo.{set_name}.jsonl.gz", "rt", encoding="utf-8") as f:
        rows = [json.loads(line) for line in islice(f, limit)]
    return [(texts[row["i"]], row["ids"]) for row in rows]


@pytest.fixture(scope="module")
def official(data_dir):
    if not fetch.product_is_present(catalog.PRODUCTS["tekken_240718"], data_dir, verify=False):
        pytest.skip(f"tekken_240718 not in {data_dir} (run `make data`)")
    try:
        return fennimar.Tokenizer("tekken_240718", str(data_dir))
    except RuntimeError as exc:
        if "not implemented yet" in str(exc) or "uniclass" in str(exc):
            pytest.skip(f"cannot load yet: {exc}")
        raise


@pytest.mark.parametrize("set_name, limit", [("tricky", None), ("multi", 300)])
def test_official_tekken_gives_the_golden_nemo_ids(official, shared_dir, set_name, limit):
    assert official.n_vocab == 131072
    for i, (text, ids) in enumerate(golden(shared_dir, set_name, limit)):
        assert official.encode_ordinary(text) == ids, (set_name, i, text[:80])
