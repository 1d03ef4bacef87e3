"""What the job's summary counts: the UTF-8 bytes of the text it encoded
(never the input files' bytes, which compression makes say little), on each
reader's path, summed over every task of a resumed job, and records of an
older release, which did not count text, named as such."""

from __future__ import annotations

import json

import pytest

from corpus_files import tree_bytes, write_jsonl, write_parquet
from fennimar.corpus import tokenize

ENCODING = "cl100k_base"
TEXTS = ["plain ascii", "δέλτα and 東京", "🙂 four-byte", "x" * 3000, ""]


def _utf8(texts) -> int:
    return sum(len(t.encode()) for t in texts)


def _pa_binary(values):
    import pyarrow as pa

    return pa.array(values, pa.binary())


def _txt(path, data: bytes):
    path.write_bytes(data)
    return path


def _pa_strings(values):
    import pyarrow as pa

    return pa.array(values, pa.string())


# name, input writer (directory -> path), text bytes the job encodes, options
CASES = [
    # Arrow's JSON reader, blocks read in place
    ("jsonl", lambda d: write_jsonl(d / "a.jsonl", [{"text": t} for t in TEXTS]), _utf8(TEXTS), {}),
    ("jsonl.zst", lambda d: write_jsonl(d / "a.jsonl.zst", [{"text": t} for t in TEXTS]), _utf8(TEXTS), {}),
    # An escaped unpaired surrogate sends the block through the line parser: U+FFFD is 3 bytes.
    ("jsonl, line parser", lambda d: write_jsonl(d / "a.jsonl", [{"text": t} for t in [*TEXTS, "a\ud800b"]]),
     _utf8([*TEXTS, "a\ufffdb"]), {}),
    ("jsonl, a bad line skipped",
     lambda d: write_jsonl(d / "a.jsonl", [{"text": t} for t in TEXTS] + [b'{"text": 3}']), _utf8(TEXTS),
     {"skip_bad": True}),
    ("parquet", lambda d: write_parquet(d / "a.parquet", {"text": _pa_strings(TEXTS)}), _utf8(TEXTS), {}),
    ("parquet, binary", lambda d: write_parquet(d / "a.parquet", {"text": _pa_binary([b"\xff\xfe", b"ok"])}), 4, {}),
    ("parquet, a null skipped", lambda d: write_parquet(d / "a.parquet", {"text": _pa_strings([*TEXTS, None])}),
     _utf8(TEXTS), {"skip_bad": True}),
    ("txt, invalid UTF-8 as its bytes", lambda d: _txt(d / "a.txt", b"caf\xc3\xa9 \xff"), 7, {}),
    ("cut into tasks, 2 workers", lambda d: write_jsonl(d / "a.jsonl", [{"text": f"{i} {t}"} for i in range(300)
                                                                         for t in TEXTS]),
     _utf8(f"{i} {t}" for i in range(300) for t in TEXTS), {"split_bytes": 4096, "workers": 2}),
]


@pytest.mark.parametrize("name, write, text_bytes, options", CASES, ids=[c[0] for c in CASES])
def test_the_summary_counts_the_utf8_bytes_of_the_text_encoded(tmp_path, name, write, text_bytes, options):
    src = write(tmp_path)
    summary = tokenize([str(src)], tmp_path / "out", ENCODING, progress=False, **{"workers": 1, **options})
    assert summary.text_bytes == summary.text_bytes_run == text_bytes
    assert summary.input_bytes == src.stat().st_size  # still the files' own bytes, for callers that used them
    records = json.loads((tmp_path / "out" / "manifest.json").read_text())["shards"].values()
    assert sum(r["text_bytes"] for r in records) == text_bytes
    assert summary.megabytes_per_second == pytest.approx(text_bytes / 1e6 / summary.seconds)
    assert summary.input_megabytes_per_second == pytest.approx(src.stat().st_size / 1e6 / summary.seconds)
    assert f" tokens from {text_bytes / 1e6:,.1f} MB of text" in summary.line()
    assert " MB/s of text, " in summary.line()


def test_conversations_count_the_strings_of_the_messages_encoded(tmp_path):
    messages = [{"role": "user", "content": "héllo"}, {"role": "assistant", "content": "東京 🙂"}]
    refused = [{"role": "wizard", "content": "the chat format has no such role"}]
    src = write_jsonl(tmp_path / "sft.jsonl", [{"messages": messages}, {"messages": refused}, {"messages": messages}])
    summary = tokenize([str(src)], tmp_path / "out", "qwen3", chat=True, skip_bad=True, progress=False, workers=1)
    assert summary.bad_documents == 1
    assert summary.text_bytes == 2 * _utf8(["user", "héllo", "assistant", "東京 🙂"])


def _inputs(directory):
    return [write_jsonl(directory / f"{name}.jsonl", [{"text": f"{name} δοκιμή {i}"} for i in range(40)])
            for name in ("a", "b")]


def test_a_resumed_job_sums_the_text_of_every_task_done_before(tmp_path):
    inputs = [str(p) for p in _inputs(tmp_path)]
    first = tokenize(inputs, tmp_path / "out", ENCODING, progress=False, workers=1)
    again = tokenize(inputs, tmp_path / "out", ENCODING, progress=False, workers=1)
    assert again.tasks_skipped == 2 and again.text_bytes_run == 0
    assert again.text_bytes == first.text_bytes == _utf8(f"{n} δοκιμή {i}" for n in "ab" for i in range(40))
    assert again.tasks_text_uncounted == 0


@pytest.mark.parametrize("where", ["manifest", "log"])
def test_records_of_an_older_release_without_text_load_resume_and_are_named(tmp_path, where):
    """An older release wrote no "text_bytes": its manifest (or the log a killed
    job left) still resumes, and the summary says which tasks it could not count."""
    inputs = _inputs(tmp_path)
    out, fresh = tmp_path / "out", tmp_path / "fresh"
    first = tokenize([str(p) for p in inputs], out, ENCODING, progress=False, workers=1)
    tokenize([str(p) for p in inputs], fresh, ENCODING, progress=False, workers=1)
    manifest = json.loads((out / "manifest.json").read_text())
    old = manifest["shards"]["a"]
    a_text = old.pop("text_bytes")
    if where == "log":
        manifest["shards"] = {"b": manifest["shards"]["b"]}
        manifest["writing"] = sorted(old["files"])
        (out / "manifest.log").write_text(json.dumps({"shard": "a", "record": old}) + "\n")
    (out / "manifest.json").write_text(json.dumps(manifest))

    summary = tokenize([str(p) for p in inputs], out, ENCODING, progress=False, workers=1)
    assert summary.tasks_skipped == 2 and summary.documents == first.documents
    assert (summary.tasks_text_uncounted, summary.input_bytes_text_uncounted) == (1, inputs[0].stat().st_size)
    assert summary.text_bytes == first.text_bytes - a_text
    line = summary.line()
    assert (f"from {summary.text_bytes / 1e6:,.1f} MB of text (besides 1 task recorded by an older release, whose "
            f"text was not counted: {inputs[0].stat().st_size / 1e6:,.1f} MB of input files);") in line, line
    # The older record is kept as it was: no count is made up for it.
    assert "text_bytes" not in json.loads((out / "manifest.json").read_text())["shards"]["a"]
    assert {k: v for k, v in tree_bytes(out).items() if k != "manifest.json"} == \
        {k: v for k, v in tree_bytes(fresh).items() if k != "manifest.json"}
