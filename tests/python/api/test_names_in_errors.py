"""A name or value the user gave is shown with its escapes in an error, so that
a newline in it cannot make the one-line message two lines."""

from __future__ import annotations

import pytest

pa = pytest.importorskip("pyarrow")

NAME = 'line\nbreak "quoted"'
SHOWN = r'"line\nbreak \"quoted\""'


def test_arrow_column_names(cl100k, qwen3):
    import fennimar.arrow

    table = pa.table({NAME: ["text"]})
    cases = [(lambda: fennimar.arrow.encode_chat_arrow("qwen3", table, column="missing"),
              f"no column \"missing\" (columns: {SHOWN})"),
             (lambda: fennimar.arrow.encode_table("cl100k_base", pa.table({"text": ["a"], NAME: [1]}), output=NAME),
              f"already has a column {SHOWN}")]
    for call, words in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert "\n" not in str(info.value) and words in str(info.value), str(info.value)


@pytest.mark.parametrize("arguments, words", [
    ({"field": NAME}, f"no field {SHOWN}"),
    ({"keep": [NAME, NAME]}, f"--keep {SHOWN} is given twice"),
    ({"keep": [NAME]}, f"no column {SHOWN}"),
], ids=["field", "keep twice", "keep missing"])
def test_corpus_job_field_and_column_names(tmp_path, cl100k, arguments, words):
    import pyarrow.parquet as pq

    from fennimar.corpus import CorpusError, tokenize

    source = tmp_path / "in.jsonl" if "field" in arguments else tmp_path / "in.parquet"
    if source.suffix == ".jsonl":
        source.write_text('{"text": "a"}\n')
    else:
        pq.write_table(pa.table({"text": ["a"]}), source)
    with pytest.raises(CorpusError) as info:
        tokenize([str(source)], tmp_path / "out", "cl100k_base", progress=False, workers=1, **arguments)
    assert "\n" not in str(info.value) and words in str(info.value), str(info.value)
