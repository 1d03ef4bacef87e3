"""Every Python block of README.md and docs/*.md runs, so that a document cannot
drift from the code. Each block runs in a fresh interpreter in a scratch
directory, after a small prelude that defines the names a block leaves to
its reader (`long_text`, `messages`, `table`, `ds`, ...) and writes the files
it reads (data/*.jsonl.zst, tokenizer.json). The data directory is a scratch
one whose files are links to the real one, so that an example's import never
lands among the user's encodings. A block after a line "<!-- not run:
REASON -->" is skipped, saying REASON (one that needs a Ray cluster, an
object store or a library the tests do not install)."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from repo_paths import REPO

DOCUMENTS = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]
BLOCK = re.compile(r"(?:<!-- not run: (?P<skip>[^\n]*?) -->\n)?^```python\n(?P<code>.*?)^```$", re.S | re.M)

PRELUDE = '''
import json
import fennimar
import fennimar.arrow
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import polars as pl
import duckdb
import datasets
import zstandard
from tokenizer_sources import hf_doc

long_text = "A sentence of an ordinary long text, with words and numbers 12345. " * 300
documents = [long_text, "a short one"]
enc = fennimar.get_encoding("cl100k_base")  # a block that uses the one of a block before
list_of_str = ["a text", "another"]
messages = [{"role": "user", "content": "Hi"}, {"role": "assistant", "content": "Hello!"}]
conversations = convs = [messages, messages + [{"role": "user", "content": "More?"}]]
table = pa.table({"text": list_of_str, "messages": conversations,
                  "tools": pa.array([None, None], type=pa.string())})
polars_series = pl.Series("text", list_of_str)
df = pl.DataFrame({"text": list_of_str})
con = duckdb.connect()
ds = datasets.Dataset.from_dict({"text": list_of_str, "messages": conversations})
import os
os.makedirs("data", exist_ok=True)
with open("data/part-0.jsonl.zst", "wb") as f:
    f.write(zstandard.ZstdCompressor().compress(
        "".join(json.dumps({"text": t}) + "\\n" for t in list_of_str).encode()))
with open("tokenizer.json", "w") as f:
    json.dump(hf_doc(), f)
'''


def blocks() -> list:
    found = []
    for document in DOCUMENTS:
        text = document.read_text(encoding="utf-8")
        for match in BLOCK.finditer(text):
            line = text.count("\n", 0, match.start("code"))  # the fence's line, counted from 1
            where = f"{document.relative_to(REPO)}:{line}"
            marks = [pytest.mark.skip(reason=match["skip"])] if match["skip"] else []
            found.append(pytest.param(match["code"], id=where, marks=marks))
    return found


@pytest.fixture(scope="module")
def scratch_data_dir(tmp_path_factory, data_dir) -> Path:
    if not (data_dir / "cl100k.vocab").is_file():
        pytest.skip("the built-in encodings are not fetched (run `make data`)")
    scratch = tmp_path_factory.mktemp("data")
    for entry in data_dir.iterdir():
        if entry.is_file():
            (scratch / entry.name).symlink_to(entry)
    return scratch


@pytest.mark.parametrize("code", blocks())
def test_the_block_runs(tmp_path, scratch_data_dir, code):
    pytest.importorskip("pyarrow")
    support = str(REPO / "tests" / "python" / "support")
    path = os.pathsep.join([support, *filter(None, [os.environ.get("PYTHONPATH")])])
    env = {**os.environ, "FENNIMAR_DATA_DIR": str(scratch_data_dir), "PYTHONPATH": path}
    done = subprocess.run([sys.executable, "-c", PRELUDE + "\n" + code], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
