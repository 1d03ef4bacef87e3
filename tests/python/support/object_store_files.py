"""Small corpora in the local S3 server, and its objects read back, for the
object-store tests."""

from __future__ import annotations

import random
from pathlib import Path

from corpus_files import write_jsonl, write_parquet


def fs():
    import s3fs

    return s3fs.S3FileSystem(skip_instance_cache=True)


def make_corpus(directory: Path, shards: int = 3, docs: int = 300, seed: int = 25) -> Path:
    (directory / "sub").mkdir(parents=True, exist_ok=True)
    rng = random.Random(seed)
    words = ["alpha", "beta", "δέλτα", "東京", "  ", "\n", "123", "x'y"]
    for i in range(shards):
        write_jsonl(directory / f"sub/p{i}.jsonl.zst" if i % 2 else directory / f"p{i}.jsonl.zst",
                    [{"text": " ".join(rng.choice(words) for _ in range(rng.randint(0, 80)))} for _ in range(docs)])
    write_parquet(directory / "q.parquet", {"text": ["parquet", "rows", ""], "id": ["a", "b", "c"]})
    (directory / "book.txt").write_text("one document, the whole file\n")
    return directory


def objects(uri: str) -> dict[str, bytes]:
    """Every object below `uri` by relative name. The Megatron data-args file's
    prefixes read "OUTPUT" for `uri`, as `tree_bytes` has them for a directory."""
    store = fs()
    root = uri.removeprefix("s3://").rstrip("/")
    found = {name[len(root) + 1:]: store.cat_file(name) for name in sorted(store.find(root))}
    if "megatron-data-args.txt" in found:
        found["megatron-data-args.txt"] = found["megatron-data-args.txt"].replace(
            f"s3://{root}/".encode(), b"OUTPUT/")
    return found


def outputs(files: dict[str, bytes]) -> dict[str, bytes]:
    """The shard files, without the manifest and its log (they name the inputs, which differ)."""
    return {name: data for name, data in files.items()
            if name != "manifest.json" and not name.startswith("manifest.log/")}


def upload(local: Path, uri: str) -> str:
    store = fs()
    for path in sorted(local.rglob("*")):
        if path.is_file():
            store.put_file(str(path), f"{uri}/{path.relative_to(local).as_posix()}")
    return uri
