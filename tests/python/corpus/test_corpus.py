"""fennimar.corpus / `fennimar tokenize`: every output format read back equals
`encode` per document, bad input stops with the file and line, and a job
killed at any moment resumes to byte-identical output."""

from __future__ import annotations

import json
import os
import random
import resource
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from corpus_files import READERS, assert_final_files_complete, expected, read_flat, tree_bytes, write_jsonl, write_parquet
from held_job import kill_at_random_batches
from fennimar.corpus import CorpusError, tokenize
from fennimar.integrity import sha256_of_file

ENCODING = "cl100k_base"
DOCS = [
    "hello world",
    "",
    "special <|endoftext|> strings are text unless allowed",
    "日本語のテキスト 🙂 and\r\nCRLF lines\n\n  indented",
    "def f(x):\n    return x * 2  # code\n",
    "Ünïcödé NFC: e\u0301 vs é, 12345 numbers",
] + [f"document {i}: " + "word " * (i % 7) for i in range(40)]


@pytest.fixture(scope="module")
def tok(cl100k):
    return cl100k


def make_inputs(directory: Path, kind: str, docs: list[str], shards: int = 3) -> list[Path]:
    """`docs` split over `shards` input files (one file per document for txt)."""
    directory.mkdir(parents=True, exist_ok=True)
    if kind == "txt":
        paths = []
        for i, d in enumerate(docs):
            p = directory / f"doc{i:03d}.txt"
            p.write_bytes(d.encode())
            paths.append(p)
        return paths
    size = -(-len(docs) // shards)
    parts = [docs[i : i + size] for i in range(0, len(docs), size)]
    paths = []
    for i, part in enumerate(parts):
        # the last shard in a subdirectory: output names mirror the input tree
        sub = directory / "sub" if i == len(parts) - 1 else directory
        sub.mkdir(exist_ok=True)
        if kind == "parquet":
            paths.append(write_parquet(sub / f"part{i}.parquet", {"text": part, "id": list(range(len(part)))}))
        else:
            paths.append(write_jsonl(sub / f"part{i}.{kind}", [{"text": d, "id": j} for j, d in enumerate(part)]))
    return paths


def read_back(output: Path, fmt: str, paths: list[Path], root: Path) -> list[list[int]]:
    docs = []
    for p in paths:
        rel = p.relative_to(root).as_posix()
        stem = rel.split(".")[0]
        docs += READERS[fmt](output / stem)
    return docs


ROUND_TRIPS = [
    # input kind, output format, options
    ("jsonl", "parquet", {}),
    ("jsonl.gz", "megatron", {"append_eos": True}),
    ("jsonl.zst", "bin", {"append_eos": True, "prepend_bos": True, "bos_id": 7}),
    ("parquet", "parquet", {"allow_special": True, "append_eos": True}),
    ("parquet", "megatron", {"workers": 2}),
    ("txt", "bin", {"append_eos": True, "workers": 2}),
]


@pytest.mark.parametrize("kind,fmt,options", ROUND_TRIPS)
def test_each_format_reads_back_as_encode(tmp_path, tok, kind, fmt, options):
    docs = [d for d in DOCS if d] if kind == "txt" else DOCS
    paths = make_inputs(tmp_path / "in", kind, docs)
    out = tmp_path / "out"
    summary = tokenize([str(p) for p in paths], out, ENCODING, format=fmt, progress=False, batch_bytes=64,
                       **{"workers": 1, **options})
    eos = tok.eot_token if options.get("append_eos") else None
    want = expected(tok, docs, options.get("allow_special", False), options.get("bos_id"), eos)
    assert read_back(out, fmt, paths, tmp_path / "in") == want
    assert (summary.documents, summary.tokens, summary.tasks) == (len(docs), sum(map(len, want)), len(paths))
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["encoding"] == ENCODING and manifest["options"]["format"] == fmt
    for record in manifest["shards"].values():
        for name, info in record["files"].items():
            assert sha256_of_file(out / name) == info["sha256"]
            assert (out / name).stat().st_size == info["bytes"]
    assert not list(out.rglob("*.partial"))


def test_kept_columns_follow_their_documents(tmp_path, tok):
    import pyarrow.parquet as pq

    records = [{"text": "a", "id": 1, "meta": {"k": [1]}}, {"text": "bb", "id": 2}, b"", {"text": "c", "id": None}]
    src = write_jsonl(tmp_path / "x.jsonl", records)
    pq_src = write_parquet(tmp_path / "y.parquet", {"text": ["p", "q"], "id": [10, 20]})
    tokenize([src, pq_src], tmp_path / "out", ENCODING, keep=["id"], progress=False)
    x = pq.read_table(tmp_path / "out" / "x.parquet")
    assert x.column("id").to_pylist() == ["1", "2", None]  # jsonl fields kept as text
    assert x.column("input_ids").to_pylist() == expected(tok, ["a", "bb", "c"])
    y = pq.read_table(tmp_path / "out" / "y.parquet")
    assert y.column("id").to_pylist() == [10, 20]  # Parquet columns keep their type


def test_parquet_text_may_be_dictionary_encoded_or_binary(tmp_path, tok):
    import pyarrow as pa

    texts = ["one", "two", "one", "日本語", ""]
    raw = [t.encode() for t in texts] + [b"bytes \xff kept"]
    columns = {
        "dict": pa.array(texts).dictionary_encode(),
        "binary": pa.array(raw, type=pa.binary()),
        "large_binary": pa.array(raw, type=pa.large_binary()),
    }
    (tmp_path / "in").mkdir()
    for name, column in columns.items():
        write_parquet(tmp_path / "in" / f"{name}.parquet", {"text": column})
    tokenize([str(tmp_path / "in" / "*.parquet")], tmp_path / "out", ENCODING, progress=False, workers=1)
    assert READERS["parquet"](tmp_path / "out" / "dict") == expected(tok, texts)
    for name in ("binary", "large_binary"):
        assert READERS["parquet"](tmp_path / "out" / name) == [tok.encode_ordinary(r) for r in raw]


def test_big_parquet_row_groups_are_read_in_bounded_slices(tmp_path):
    """A row group of big documents is read a page and a few rows at a time:
    batches stay near `batch_bytes` (one document when a document is bigger),
    and Arrow never holds much more than a page, whatever the row group's size."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    from fennimar.corpus.readers import PARQUET_READ_BUFFER, ReadStats, read_batches

    docs = [f"{i} " + "word " * (100_000 + 20_000 * (i % 3)) for i in range(60)]
    biggest = max(map(len, docs))
    path = tmp_path / "big.parquet"
    # one row group, a page per document
    pq.write_table(pa.table({"text": docs}), path, use_dictionary=False, write_batch_size=1, compression="none")
    for batch_bytes in (1, 1_000_000, 3_000_000):
        peak = 0
        texts = []
        for batch in read_batches(path, ReadStats(), batch_bytes=batch_bytes):
            peak = max(peak, pa.total_allocated_bytes())
            assert batch.text_bytes <= max(batch_bytes, biggest) + biggest
            texts += batch.values()
        assert texts == docs
        # the read buffer, the page compressed and decompressed, the batch
        assert peak < PARQUET_READ_BUFFER + 4 * (batch_bytes + biggest), (batch_bytes, peak)


def test_unpaired_surrogates_become_replacement_characters(tmp_path, tok):
    lines = [b'{"text": "a\\ud800b"}', b'{"text": "\\ud83d\\ude00 paired"}', b'{"text": "\\udfff\\ud800"}']
    src = write_jsonl(tmp_path / "s.jsonl", lines)
    summary = tokenize([src], tmp_path / "out", ENCODING, progress=False)
    got = READERS["parquet"](tmp_path / "out" / "s")
    assert got == expected(tok, ["a\ufffdb", "😀 paired", "\ufffd\ufffd"])
    assert summary.surrogates_replaced == 3
    assert json.loads((tmp_path / "out" / "manifest.json").read_text())["shards"]["s"]["surrogates_replaced"] == 3


def test_arrow_json_path_agrees_with_the_line_parser():
    """Blocks of valid jsonl go through Arrow's JSON reader; the line-by-line
    parser (which handles everything else) is the reference."""
    from fennimar.corpus.jsonl_reader import _parse_block_by_line, _parse_block_fast
    from fennimar.corpus.readers import ReadStats

    lines = [
        b'{"text": "plain", "id": "a"}',
        b'{"id": "b", "text": "escapes \\n \\t \\" \\\\ \\u00e9 \\u4e2d \\ud83d\\ude00"}',
        b"",
        b'   ',
        b'{"text": "\xe6\x97\xa5\xe6\x9c\xac NUL\\u0000 end", "other": [1, {"x": null}], "n": 1e10}',
        b'{"text": "", "id": null}',
        b'{"text": "crlf line"}\r',
    ]
    block = b"\n".join(lines) + b"\n"
    fast = _parse_block_fast(block.replace(b"\\ud83d\\ude00", b"\xf0\x9f\x98\x80"), "text", ("id",))
    slow = _parse_block_by_line(block, 0, 0, Path("x.jsonl"), ReadStats(), "text", ("id",), False)
    assert fast is not None
    # The Arrow path hands the encoder Arrow arrays, read in place; their values are the parser's.
    assert fast.values() == slow.values()
    assert {k: column.to_pylist() for k, column in fast.kept.items()} == slow.kept
    assert slow.texts[1].endswith("中 😀")


# ---------------------------------------------------------------- bad input

GOOD = b'{"text": "fine"}'
BAD_INPUTS = [
    # file name, content, words the message must hold
    ("bad.jsonl", [GOOD, b'{"text": "cut', GOOD], ["bad.jsonl", "line 2", "invalid JSON"]),
    ("bad.jsonl", [GOOD, GOOD, b'{"body": "x"}'], ["line 3", 'no field "text"']),
    ("bad.jsonl", [b'{"text": 5}'], ["line 1", "a number, not a string"]),
    ("bad.jsonl", [b'{"text": null}'], ["line 1", "null, not a string"]),
    ("bad.jsonl", [GOOD, b'{"text": "\xff\xfe"}'], ["line 2", "invalid UTF-8"]),
    ("bad.jsonl", [b'["text"]'], ["line 1", "not a JSON object"]),
]


@pytest.mark.parametrize("name,lines,words", BAD_INPUTS)
def test_bad_document_stops_the_job_or_is_skipped(tmp_path, tok, name, lines, words):
    good = write_jsonl(tmp_path / "a_good.jsonl", [{"text": "kept"}])
    bad = write_jsonl(tmp_path / name, lines)
    out = tmp_path / "out"
    with pytest.raises(CorpusError) as err:
        tokenize([good, bad], out, ENCODING, progress=False, workers=1)
    for w in words:
        assert w in str(err.value)
    # the finished shard is kept and recorded; the bad one left nothing behind
    assert sorted(p.name for p in out.iterdir()) == ["a_good.parquet", "manifest.json"]
    assert list(json.loads((out / "manifest.json").read_text())["shards"]) == ["a_good"]

    summary = tokenize([good, bad], out, ENCODING, progress=False, skip_bad=True, overwrite=True)
    n_good = sum(line == GOOD for line in lines)
    assert summary.bad_documents == len(lines) - n_good
    record = json.loads((out / "manifest.json").read_text())["shards"]["bad"]
    assert [b["line"] for b in record["bad_documents_listed"]] == [i + 1 for i, line in enumerate(lines)
                                                                    if line != GOOD]
    assert READERS["parquet"](out / "bad") == expected(tok, ["fine"] * n_good)


def _truncated(name: str, tmp_path: Path) -> Path:
    full = write_jsonl(tmp_path / name, [{"text": f"line {i} " * 20} for i in range(2000)])
    data = full.read_bytes()
    full.write_bytes(data[: len(data) // 2])
    return full


BAD_FILES = [
    ("cut.jsonl.gz", _truncated, ["cut.jsonl.gz", "unreadable gzip data after line"]),
    ("cut.jsonl.zst", _truncated, ["cut.jsonl.zst", "ends inside a zstd frame"]),
    ("garbage.jsonl.zst", lambda n, d: _write(d / n, b"not zstd at all" * 10), ["garbage.jsonl.zst", "zstd"]),
    ("empty.jsonl", lambda n, d: _write(d / n, b""), ["empty.jsonl is empty"]),
    ("empty.parquet", lambda n, d: write_parquet(d / n, {"text": pa_strings([])}), ["holds no rows"]),
    ("nums.parquet", lambda n, d: write_parquet(d / n, {"text": [1, 2]}), ['column "text" holds int64']),
    ("nulls.parquet", lambda n, d: write_parquet(d / n, {"text": ["a", None]}), ["row 1", "null text"]),
    ("other.parquet", lambda n, d: write_parquet(d / n, {"body": ["a"]}), ['no column "text"']),
    ("broken.parquet", lambda n, d: _write(d / n, b"PAR1 not really"), ["not a readable Parquet file"]),
    ("twice.parquet", lambda n, d: _write_table(d / n, [["a"], ["b"]], ["text", "text"]),
     ['twice.parquet: the column "text" appears 2 times']),
]


def _write_table(path: Path, columns: list, names: list[str]) -> Path:
    import pyarrow as pa
    import pyarrow.parquet as pq

    pq.write_table(pa.Table.from_arrays([pa.array(c) for c in columns], names=names), path)
    return path


def _write(path: Path, data: bytes) -> Path:
    path.write_bytes(data)
    return path


def pa_strings(values):
    import pyarrow as pa

    return pa.array(values, type=pa.string())


@pytest.mark.parametrize("name,make,words", BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_bad_file_stops_the_job_naming_it(tmp_path, tok, name, make, words):
    path = make(name, tmp_path)
    out = tmp_path / "out"
    with pytest.raises(CorpusError) as err:
        tokenize([path], out, ENCODING, progress=False)
    for w in words:
        assert w in str(err.value)
    assert [p.name for p in out.iterdir()] == ["manifest.json"]


def test_unusable_output_and_inputs_are_refused(tmp_path, tok):
    src = write_jsonl(tmp_path / "a.jsonl", [{"text": "x"}])
    (tmp_path / "file").write_text("")
    cases = [
        (dict(inputs=[src], output=tmp_path / "file"), "is not a directory"),
        (dict(inputs=[str(tmp_path / "none*.jsonl")], output=tmp_path / "o"), "no input matches"),
        (dict(inputs=[tmp_path / "missing.jsonl"], output=tmp_path / "o"), "no input file"),
        (dict(inputs=[src, tmp_path / "file"], output=tmp_path / "o"), "unknown input format"),
        (dict(inputs=[src], output=tmp_path / "o", format="megatron", keep=["id"]), "--keep needs --format parquet"),
        (dict(inputs=[src], output=tmp_path / "o", encoding="llama4", prepend_bos=True), "begin-of-text"),
        (dict(inputs=[src], output=tmp_path / "o", append_eos=True, eos_id=1 << 40), "not a token id"),
    ]
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    cases += [(dict(inputs=[src], output=tmp_path / name), "symbolic link that leads nowhere")
              for name in ("dangling", "loop")]
    twice = _write_table(tmp_path / "k.parquet", [["a"], [1], [2]], ["text", "id", "id"])
    cases.append((dict(inputs=[twice], output=tmp_path / "o", keep=["id"]), 'the column "id" appears 2 times'))
    for kwargs, words in cases:
        kwargs.setdefault("encoding", ENCODING)
        with pytest.raises(CorpusError, match=words):
            tokenize(progress=False, **kwargs)


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write anywhere")
def test_read_only_output_is_refused(tmp_path, tok):
    src = write_jsonl(tmp_path / "a.jsonl", [{"text": "x"}])
    ro = tmp_path / "ro"
    ro.mkdir(mode=0o500)
    with pytest.raises(CorpusError, match="cannot write into the output directory"):
        tokenize([src], ro, ENCODING, progress=False)


def test_disk_full_mid_shard_keeps_finished_shards(tmp_path, tok):
    """A file-size limit stands in for a full disk: writes past it fail with an error."""
    small = write_jsonl(tmp_path / "a.jsonl", [{"text": "short"}])
    big = write_jsonl(tmp_path / "b.jsonl", [{"text": f"{i} " + "many different words " * 50} for i in range(3000)])
    out = tmp_path / "out"

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, 200_000))

    proc = subprocess.run(
        [sys.executable, "-m", "fennimar", "tokenize", str(small), str(big), "-o", str(out), "--format", "bin",
         "--workers", "1", "--quiet", "-e", ENCODING],
        preexec_fn=limit, capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 1, proc.stderr
    assert "writing" in proc.stderr and "b.bin" in proc.stderr and "Traceback" not in proc.stderr
    assert sorted(p.name for p in out.iterdir()) == ["a.bin", "a.offsets.npy", "manifest.json"]
    assert read_flat(out / "a") == expected(tok, ["short"])


# ---------------------------------------------------------------- resume


def test_other_options_into_the_same_output_are_refused(tmp_path, tok):
    src = write_jsonl(tmp_path / "a.jsonl", [{"text": "x y"}])
    out = tmp_path / "out"
    tokenize([src], out, ENCODING, progress=False)
    for kwargs in ({"append_eos": True}, {"encoding": "o200k_base"}, {"format": "bin"}):
        with pytest.raises(CorpusError, match="--overwrite"):
            tokenize([src], out, **{"encoding": ENCODING, **kwargs}, progress=False)
    tokenize([src], out, ENCODING, format="bin", overwrite=True, progress=False)
    assert sorted(p.name for p in out.iterdir()) == ["a.bin", "a.offsets.npy", "manifest.json"]


@pytest.mark.parametrize("suffix,options", [
    ("jsonl.zst", []),
    # files cut into tasks, each writing several shuffled shards
    ("jsonl", ["--split-bytes", "150000", "--shard-size", "12000", "--shuffle", "5"]),
])
def test_kill_at_random_moments_then_resume_gives_identical_output(tmp_path, tok, suffix, options):
    root = tmp_path / "in"
    root.mkdir()
    rng = random.Random(15)
    words = ["alpha", "beta", "gamma", "δέλτα", "東京", "  ", "\n", "123", "x'y", "!!"]
    for i in range(8):
        docs = [{"text": " ".join(rng.choice(words) for _ in range(rng.randint(0, 300)))} for _ in range(1200)]
        write_jsonl(root / f"part{i}.{suffix}", docs)
    arguments = [str(root / f"*.{suffix}"), "-e", ENCODING, "--format", "megatron", "--append-eos", "--workers", "2",
                 "--quiet", "--batch-bytes", "4096", *options]

    reference = tmp_path / "reference"
    subprocess.run([sys.executable, "-m", "fennimar", "tokenize", *arguments, "-o", str(reference)], check=True,
                   capture_output=True, timeout=300)
    want = tree_bytes(reference)
    batches = 8 * 1200 * 700 // 4096  # about as many as the job reads, a third of them before a kill

    out = tmp_path / "out"
    kill_at_random_batches([*arguments, "-o", str(out)], rng, rounds=4, most=batches // 3,
                           check=lambda: assert_final_files_complete(out, want))
    subprocess.run([sys.executable, "-m", "fennimar", "tokenize", *arguments, "-o", str(out)], check=True,
                   capture_output=True, timeout=300)
    assert tree_bytes(out) == want


@pytest.mark.parametrize("name", ["manifest.json", "megatron-data-args.txt"])
def test_a_rerun_removes_what_a_killed_save_of_a_whole_file_left(tmp_path, tok, name):
    """The job's whole files go through a temporary and a rename; a kill between the
    two leaves `.NAME.XXXXXXXX.tmp`, which the next run removes."""
    src = write_jsonl(tmp_path / "a.jsonl", [{"text": "x y"}])
    out = tmp_path / "out"
    tokenize([src], out, ENCODING, format="megatron", progress=False)
    want = tree_bytes(out)
    (out / f".{name}.k2j4x9qz.tmp").write_bytes(b"half a file")
    tokenize([src], out, ENCODING, format="megatron", progress=False)
    assert tree_bytes(out) == want
