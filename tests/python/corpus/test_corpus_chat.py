"""`fennimar tokenize --chat`: conversations from jsonl and Parquet SFT sets
give the ids and assistant masks of encode_chat, one conversation at a time;
bad conversations are named by file, line or row, message and field (or
skipped with --skip-bad); a killed job resumes to the same bytes; the output
reads back in Hugging Face datasets; S3 works as for texts."""

from __future__ import annotations

import json
import random
import subprocess
import sys

import pytest

from chat_corpus_files import expected, sft_rows, write_sft_parquet
from corpus_files import assert_final_files_complete, tree_bytes, write_jsonl
from held_job import kill_at_random_batches
from fennimar.corpus import CorpusError, tokenize

pq = pytest.importorskip("pyarrow.parquet")


def read_rows(path) -> dict[int, tuple[list[int], list[int]]]:
    """{id: (input_ids, assistant_mask)} of an output shard kept with --keep id."""
    table = pq.read_table(path)
    assert table.column_names[:2] == ["input_ids", "assistant_mask"]
    return {int(i): (ids, mask) for i, ids, mask in zip(table.column("id").to_pylist(),
                                                        table.column("input_ids").to_pylist(),
                                                        table.column("assistant_mask").to_pylist())}


def read_tree(out) -> dict[int, tuple[list[int], list[int]]]:
    rows: dict = {}
    for path in sorted(out.rglob("*.parquet")):
        part = read_rows(path)
        assert not rows.keys() & part.keys()
        rows.update(part)
    return rows


CASES = [
    # input, chat settings, job options
    ("jsonl", True, {}),
    # cut into tasks, several shuffled shards each: every mask still follows its ids
    ("jsonl", True, {"split_bytes": 6000, "shard_size": 900, "shuffle": 4, "workers": 2}),
    ("parquet", {"format": "qwen2.5"}, {"workers": 2}),
    ("parquet-json", {"options": {"enable_thinking": False}}, {}),
]


@pytest.mark.parametrize("kind,chat,options", CASES)
def test_chat_job_gives_encode_chat_ids_and_masks(tmp_path, qwen3, kind, chat, options):
    rows = sft_rows(120, reasoning=chat != {"format": "qwen2.5"})  # qwen2.5 has no reasoning
    if kind == "jsonl":
        src = write_jsonl(tmp_path / "sft.jsonl", rows)
    else:
        src = write_sft_parquet(tmp_path / "sft.parquet", rows, as_json=kind == "parquet-json")
    summary = tokenize([src], tmp_path / "out", "qwen3", chat=chat, keep=["id"], batch_bytes=2048,
                       progress=False, **options)
    settings = {"format": chat["format"]} if isinstance(chat, dict) and "format" in chat else {}
    settings.update(chat.get("options", {}) if isinstance(chat, dict) else {})
    want = expected(qwen3, rows, **settings)
    assert read_tree(tmp_path / "out") == want
    assert (summary.documents, summary.tokens) == (len(rows), sum(len(ids) for ids, _ in want.values()))
    assert any(1 in mask for _, mask in want.values()) and any(0 in mask for _, mask in want.values())


def test_output_reads_back_in_hugging_face_datasets(tmp_path, qwen3):
    datasets = pytest.importorskip("datasets")
    rows = sft_rows(30)
    src = write_jsonl(tmp_path / "sft.jsonl", rows)
    tokenize([src], tmp_path / "out", "qwen3", chat=True, progress=False, workers=1)
    ds = datasets.load_dataset("parquet", data_files=str(tmp_path / "out" / "sft.parquet"), split="train",
                               cache_dir=str(tmp_path / "cache"))
    want = expected(qwen3, rows)
    assert [(r["input_ids"], r["assistant_mask"]) for r in ds] == [want[r["id"]] for r in rows]


def _line(messages, **extra) -> bytes:
    return json.dumps({"messages": messages, **extra}).encode()


GOOD = _line([{"role": "user", "content": "fine"}, {"role": "assistant", "content": "ok"}])
BAD_LINES = [
    # a bad line, words the message must hold
    (_line([{"role": "user", "content": "x"}, {"role": "bot", "content": "y"}]),
     ["line 2", "message 1, 'role': unknown role 'bot'"]),
    (_line([{"role": "user"}]), ["line 2", "message 0, 'content': missing"]),
    (_line([{"role": "user", "content": 5}]), ["line 2", "message 0, 'content': must be a str"]),
    (_line([{"role": "user", "content": "q"}, {"role": "assistant", "tool_calls": [
        {"function": {"name": "f", "arguments": "{not json"}}]}]),
     ["line 2", "message 1, 'tool_calls'[0]['function']['arguments']: not JSON"]),
    (_line([{"role": "user", "content": "q"}], tools="[oops"), ["line 2", "the tools are not JSON"]),
    (b'{"messages": "hello"}', ["line 2", 'field "messages" is a string, not a list of messages']),
    (b'{"text": "hello"}', ["line 2", 'no field "messages"']),
    (b'{"messages": [', ["line 2", "invalid JSON"]),
]


@pytest.mark.parametrize("line,words", BAD_LINES)
def test_bad_conversation_stops_the_job_naming_it_or_is_skipped(tmp_path, qwen3, line, words):
    src = write_jsonl(tmp_path / "sft.jsonl", [GOOD, line, GOOD])
    out = tmp_path / "out"
    with pytest.raises(CorpusError) as err:
        tokenize([src], out, "qwen3", chat=True, progress=False, workers=1)
    message = str(err.value)
    assert "\n" not in message and f"{src}, " in message
    for w in words:
        assert w in message
    assert not (out / "sft.parquet").exists()

    summary = tokenize([src], out, "qwen3", chat=True, skip_bad=True, overwrite=True, progress=False, workers=1)
    assert summary.bad_documents == 1 and summary.documents == 2
    record = json.loads((out / "manifest.json").read_text())["shards"]["sft"]
    assert [b["line"] for b in record["bad_documents_listed"]] == [2]
    good = qwen3.encode_chat(json.loads(GOOD)["messages"], mask=True)
    table = pq.read_table(out / "sft.parquet")
    assert table.column("input_ids").to_pylist() == [good[0]] * 2
    assert table.column("assistant_mask").to_pylist() == [good[1].tolist()] * 2


def test_bad_parquet_rows_are_named_by_row_and_skipped_with_their_kept_columns(tmp_path, qwen3):
    import pyarrow as pa

    good = [{"role": "user", "content": "fine"}, {"role": "assistant", "content": "ok"}]
    table = pa.table({"messages": [good, None, [{"role": "user", "content": "a"}, {"role": "robot", "content": "b"}],
                                   good],
                      "id": [0, 1, 2, 3]})
    pq.write_table(table, tmp_path / "sft.parquet", row_group_size=2)
    with pytest.raises(CorpusError, match=r"sft.parquet, row 1: null messages"):
        tokenize([tmp_path / "sft.parquet"], tmp_path / "out", "qwen3", chat=True, progress=False)
    summary = tokenize([tmp_path / "sft.parquet"], tmp_path / "out", "qwen3", chat=True, keep=["id"],
                       skip_bad=True, overwrite=True, progress=False)
    record = json.loads((tmp_path / "out" / "manifest.json").read_text())["shards"]["sft"]
    assert [(b["row"], b["reason"]) for b in record["bad_documents_listed"]] == [
        (1, "null messages"), (2, "message 1, 'role': unknown role 'robot' "
                                  "(known: system, developer, user, assistant, tool)")]
    assert summary.bad_documents == 2
    want = qwen3.encode_chat(good, mask=True)
    assert read_rows(tmp_path / "out" / "sft.parquet") == {0: (want[0], want[1].tolist()),
                                                           3: (want[0], want[1].tolist())}


REFUSED = [
    # job options, words of the one-line error
    ({"format": "megatron"}, "--chat needs --format parquet"),
    ({"format": "bin"}, "--chat needs --format parquet"),
    ({"append_eos": True}, "--append-eos and --prepend-bos do not apply"),
    ({"allow_special": True}, "--allow-special does not apply"),
    ({"keep": ["assistant_mask"]}, "two assistant_mask columns"),
    ({"chat": "chatml"}, "unknown chat format 'chatml'"),
    ({"chat": {"options": {"enable_thinking": "no"}}}, "enable_thinking must be a bool"),
    ({"chat": {"format": "llama3"}}, "<|begin_of_text|>"),  # not in qwen3's vocabulary
    ({"chat": {"colour": "red"}}, "chat settings have no 'colour'"),
]


@pytest.mark.parametrize("options,words", REFUSED)
def test_what_conversations_cannot_have_is_refused_in_one_line(tmp_path, qwen3, options, words):
    src = write_jsonl(tmp_path / "sft.jsonl", [GOOD])
    with pytest.raises(CorpusError) as err:
        tokenize([src], tmp_path / "out", "qwen3", **{"chat": True, **options}, progress=False)
    assert words in str(err.value) and "\n" not in str(err.value)


def test_text_files_are_refused_and_the_command_line_needs_chat_for_its_options(tmp_path, qwen3):
    book = tmp_path / "book.txt"
    book.write_text("a book")
    with pytest.raises(CorpusError, match="--chat reads conversations from jsonl or Parquet"):
        tokenize([book], tmp_path / "out", "qwen3", chat=True, progress=False)
    src = write_jsonl(tmp_path / "sft.jsonl", [GOOD])
    run = subprocess.run([sys.executable, "-m", "fennimar", "tokenize", str(src), "-o", str(tmp_path / "o2"),
                          "-e", "qwen3", "--chat-format", "qwen2.5"], capture_output=True, text=True)
    assert (run.returncode, run.stderr) == (1, "fennimar: --chat-format needs --chat\n")


def test_command_line_with_format_tools_field_and_options(tmp_path, qwen3):
    rows = [{**r, "functions": r.pop("tools")} if "tools" in r else r for r in sft_rows(20, seed=9)]
    src = write_jsonl(tmp_path / "sft.jsonl", rows)
    subprocess.run([sys.executable, "-m", "fennimar", "tokenize", str(src), "-o", str(tmp_path / "out"), "-e", "qwen3",
                    "--chat", "--tools-field", "functions", "--chat-option", "enable_thinking=false", "--keep", "id",
                    "--quiet"], check=True, capture_output=True)
    want = {r["id"]: qwen3.encode_chat(r["messages"], tools=r.get("functions"), mask=True, enable_thinking=False)
            for r in rows}
    assert read_rows(tmp_path / "out" / "sft.parquet") == {i: (ids, m.tolist()) for i, (ids, m) in want.items()}
    assert any("functions" in r for r in rows)


def test_kill_at_random_moments_then_resume_gives_identical_output(tmp_path, qwen3):
    root = tmp_path / "in"
    root.mkdir()
    for i in range(4):
        write_jsonl(root / f"part{i}.jsonl", sft_rows(300, seed=i))
    write_sft_parquet(root / "part4.parquet", sft_rows(300, seed=4))
    arguments = [str(root / "*.jsonl"), str(root / "part4.parquet"), "-e", "qwen3", "--chat", "--workers", "2",
                 "--quiet", "--batch-bytes", "4096", "--split-bytes", "60000", "--shard-size", "20000",
                 "--shuffle", "2", "--keep", "id"]
    reference = tmp_path / "reference"
    subprocess.run([sys.executable, "-m", "fennimar", "tokenize", *arguments, "-o", str(reference)], check=True,
                   capture_output=True, timeout=300)
    want = tree_bytes(reference)
    out = tmp_path / "out"
    kill_at_random_batches([*arguments, "-o", str(out)], random.Random(8), rounds=3, most=60,
                           check=lambda: assert_final_files_complete(out, want))
    subprocess.run([sys.executable, "-m", "fennimar", "tokenize", *arguments, "-o", str(out)], check=True,
                   capture_output=True, timeout=300)
    assert tree_bytes(out) == want
    assert sum(pq.read_metadata(p).num_rows for p in out.rglob("*.parquet")) == 1500


@pytest.mark.s3
def test_chat_job_from_and_to_s3_equals_the_local_job(tmp_path, qwen3, bucket):
    from object_store_files import objects, outputs, upload

    local = tmp_path / "in"
    local.mkdir()
    write_jsonl(local / "a.jsonl", sft_rows(80, seed=1))
    write_sft_parquet(local / "b.parquet", sft_rows(80, seed=2))
    remote = upload(local, f"{bucket}/sft")
    options = dict(chat=True, keep=["id"], batch_bytes=4096, split_bytes=20000, progress=False)
    tokenize([str(local / "*")], tmp_path / "local", "qwen3", **options)
    tokenize([f"{remote}/*"], f"{bucket}/tokens", "qwen3", **options)
    assert outputs(objects(f"{bucket}/tokens")) == outputs(tree_bytes(tmp_path / "local"))


def test_unpaired_surrogates_in_messages_become_replacement_characters(tmp_path, qwen3):
    line = b'{"messages": [{"role": "user", "content": "a \\ud800 b"}, {"role": "assistant", "content": "\\udfff"}]}'
    src = write_jsonl(tmp_path / "sft.jsonl", [line])
    summary = tokenize([src], tmp_path / "out", "qwen3", chat=True, progress=False, workers=1)
    assert summary.surrogates_replaced == 2
    want = qwen3.encode_chat([{"role": "user", "content": "a \ufffd b"}, {"role": "assistant", "content": "\ufffd"}])
    assert pq.read_table(tmp_path / "out" / "sft.parquet").column("input_ids").to_pylist() == [want]
