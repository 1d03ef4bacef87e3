"""Columns of conversations outside the corpus job: `fennimar count --chat`
and fennimar.arrow's encode_chat_arrow / encode_chat_table, each checked
against encode_chat and count_chat one conversation at a time."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

from chat_cases import TOOLS
from chat_corpus_files import sft_rows

pa = pytest.importorskip("pyarrow")


def fennimar_command(*args: str, stdin: str | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "fennimar", *args], input=stdin, capture_output=True, text=True)


@pytest.fixture(scope="module")
def rows():
    return sft_rows(40, seed=5)


def test_count_chat_totals_and_per_line_equal_count_chat(tmp_path, qwen3, rows):
    # a row with tools, a bare message list, a blank line: all as encode_chat_batch takes them
    lines = [json.dumps(r) for r in rows] + ["", json.dumps(rows[0]["messages"])]
    src = tmp_path / "sft.jsonl"
    src.write_text("\n".join(lines) + "\n")
    want = [qwen3.count_chat(r["messages"], tools=r.get("tools")) for r in rows] + [qwen3.count_chat(rows[0]["messages"])]
    total = fennimar_command("count", "--chat", "-e", "qwen3", str(src))
    assert (total.returncode, total.stdout, total.stderr) == (0, f"{sum(want)}\n", "")
    each = fennimar_command("count", "--chat", "-e", "qwen3", "--per-line", "-f", str(src))
    assert each.stdout.split() == [str(n) for n in want]
    prompt = [qwen3.count_chat(r["messages"], tools=r.get("tools"), add_generation_prompt=True, enable_thinking=False)
              for r in rows]
    piped = fennimar_command("count", "--chat", "-e", "qwen3", "--add-generation-prompt", "--chat-option",
                             "enable_thinking=false", stdin="\n".join(lines[:40]) + "\n")
    assert piped.stdout == f"{sum(prompt)}\n"


COUNT_ERRORS = [
    # the bad line, the command's options, its one line on standard error
    ('{"messages": [{"role": "user", "content": 3}]}', [],
     "line 2: message 0, 'content': must be a str or a list of text parts, not int"),
    ('{"messages": [{"role": "user"', [], "line 2: invalid JSON"),
    ('{"turns": []}', [], 'line 2: no field "messages"'),
    ('{"turns": [{"role": "user", "content": "x"}]}', ["--field", "turns", "--chat-format", "llama3"],
     "--chat with qwen3:"),  # no llama3 tokens in qwen3
]


@pytest.mark.parametrize("line,options,words", COUNT_ERRORS)
def test_count_chat_names_the_bad_line_in_one_line(tmp_path, qwen3, line, options, words):
    src = tmp_path / "sft.jsonl"
    src.write_text('{"messages": [{"role": "user", "content": "fine"}]}\n' + line + "\n")
    run = fennimar_command("count", "--chat", "-e", "qwen3", *options, str(src))
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr.startswith("fennimar: ") and run.stderr.count("\n") == 1 and words in run.stderr


def test_chat_options_need_chat():
    run = fennimar_command("count", "--per-line", "some text")
    assert (run.returncode, run.stderr) == (1, "fennimar: --per-line and --add-generation-prompt count conversations; "
                                               "add --chat\n")


def _chunked(values: list, type_=None):
    """`values` as a chunked array of two chunks (rows are counted over both)."""
    whole = pa.array(values, type=type_)
    return pa.chunked_array([whole.slice(0, len(values) // 2), whole.slice(len(values) // 2)])


def test_encode_chat_arrow_equals_encode_chat_row_by_row_and_keeps_nulls(qwen3, rows):
    import fennimar.arrow

    messages = [r["messages"] for r in rows[:10]]
    as_json = [json.dumps(m) for m in messages]
    # structs of messages (text parts and dict arguments do not fit one struct type: JSON text does)
    plain = [[{"role": m["role"], "content": m["content"]} for m in conv if isinstance(m.get("content"), str)]
             for conv in messages]
    for column, values in ((_chunked([*as_json[:3], None, *as_json[3:]]), [*messages[:3], None, *messages[3:]]),
                           (_chunked([None, *plain]), [None, *plain])):
        ids, masks = fennimar.arrow.encode_chat_arrow("qwen3", column, tools=TOOLS)
        assert ids.type == pa.list_(pa.uint32()) and masks.type == pa.list_(pa.uint8())
        for conv, got_ids, got_mask in zip(values, ids.to_pylist(), masks.to_pylist(), strict=True):
            if conv is None:
                assert got_ids is None and got_mask is None
                continue
            want_ids, want_mask = qwen3.encode_chat(conv, tools=TOOLS, mask=True)
            assert (got_ids, got_mask) == (want_ids, want_mask.tolist())


def test_encode_chat_table_with_a_tools_column(qwen3, rows):
    import fennimar.arrow

    table = pa.table({"messages": [json.dumps(r["messages"]) for r in rows],
                      "tools": [json.dumps(r["tools"]) if "tools" in r else None for r in rows]})
    out = fennimar.arrow.encode_chat_table(qwen3, table, tools_column="tools", enable_thinking=False)
    assert out.column_names == ["messages", "tools", "input_ids", "assistant_mask"]
    for r, ids, mask in zip(rows, out.column("input_ids").to_pylist(), out.column("assistant_mask").to_pylist()):
        want = qwen3.encode_chat(r["messages"], tools=r.get("tools"), mask=True, enable_thinking=False)
        assert (ids, mask) == (want[0], want[1].tolist())
    with pytest.raises(ValueError, match='already has a column "input_ids"'):
        fennimar.arrow.encode_chat_table(qwen3, out.drop_columns(["assistant_mask"]))


ARROW_ERRORS = [
    # values of the column, error type, message
    ([None, [{"role": "user", "content": "a"}], [{"role": "bot", "content": "x"}]], ValueError,
     "conversation 2, message 0, 'role': unknown role 'bot'"),
    ([None, None, json.dumps([{"role": "user", "content": "a"}]), "[oops"], ValueError,
     "conversation 3: the messages are not JSON"),
    ([json.dumps({"role": "user"})], ValueError, "conversation 0: the messages are an object, not a list"),
    ([1, 2], TypeError, "the conversations column holds int64, not conversations"),
]


@pytest.mark.parametrize("values,error,words", ARROW_ERRORS)
def test_encode_chat_arrow_names_the_bad_row(qwen3, values, error, words):
    import fennimar.arrow

    with pytest.raises(error) as err:
        fennimar.arrow.encode_chat_arrow(qwen3, _chunked(values))
    assert words in str(err.value)
