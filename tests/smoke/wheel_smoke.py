"""Smoke test of an installed fennimar wheel, run by each interpreter it was built for.

    python tests/smoke/wheel_smoke.py SHARED_DIR

Needs only the installed package and its data directory (FENNIMAR_DATA_DIR):
no pytest, no source tree on the path. For every built-in encoding it
encodes and decodes the golden texts (ids checked where a golden file
exists, round trips everywhere), encodes them again with encode_batch,
pickles the tokenizer, and runs the command line's encode. Prints one
line "N passed, M failed" and exits non-zero on any failure.
"""

from __future__ import annotations

import gzip
import json
import os
import pickle
import subprocess
import sys
from pathlib import Path

import fennimar

MULTI_DOCUMENTS = 300  # of the 5000: enough for every script, quick under each interpreter


def texts_and_golden(shared: Path, name: str) -> list[tuple[str, list[int] | None]]:
    out: list[tuple[str, list[int] | None]] = []
    sets = (("tricky", shared / "golden" / "tricky.jsonl", None), ("multi", shared / "corpus" / "multi.jsonl", MULTI_DOCUMENTS))
    for set_name, text_file, limit in sets:
        with open(text_file, encoding="utf-8") as f:
            texts = [json.loads(line)["text"] for line in f][:limit]
        golden = shared / "golden" / f"{name}.{set_name}.jsonl.gz"
        ids: dict[int, list[int]] = {}
        if golden.exists():
            with gzip.open(golden, "rt", encoding="utf-8") as f:
                for line in f:
                    record = json.loads(line)
                    ids[record["i"]] = record["ids"]
        out += [(text, ids.get(i)) for i, text in enumerate(texts)]
    return out


def check_encoding(name: str, shared: Path) -> list[str]:
    """The failures of one encoding, as lines."""
    failures = []
    tok = fennimar.get_encoding(name)
    cases = texts_and_golden(shared, name)
    for i, (text, expected) in enumerate(cases):
        ids = tok.encode_ordinary(text)
        if expected is not None and ids != expected:
            failures.append(f"{name}: text {i}: ids differ from the golden ones")
        # Encoding what decode gives is the round trip every encoding keeps
        # (qwen3 normalizes, so its decode gives the NFC form of the text).
        if tok.encode_ordinary(tok.decode(ids)) != ids:
            failures.append(f"{name}: text {i}: decode and encode again give other ids")
    texts = [text for text, _ in cases]
    tokens, offsets = tok.encode_batch(texts)
    for i, text in enumerate(texts):
        if tokens[offsets[i] : offsets[i + 1]].tolist() != tok.encode_ordinary(text):
            failures.append(f"{name}: encode_batch differs from encode_ordinary on text {i}")
            break
    clone = pickle.loads(pickle.dumps(tok))
    if clone.name != tok.name or clone.encode_ordinary(texts[-1]) != tok.encode_ordinary(texts[-1]):
        failures.append(f"{name}: the unpickled tokenizer differs")
    return failures


def check_cli() -> list[str]:
    done = subprocess.run([sys.executable, "-m", "fennimar", "encode", "hello world"], capture_output=True, text=True,
                          timeout=120)
    if done.returncode != 0 or done.stdout != "15339 1917\n":
        return [f"cli encode: exit {done.returncode}, output {done.stdout!r}, errors {done.stderr.strip()!r}"]
    return []


def main() -> int:
    shared = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[3] / "shared"
    where = Path(fennimar.__file__).resolve()
    if "site-packages" not in where.parts:
        print(f"wheel smoke: fennimar imported from {where}, not from an installed wheel", file=sys.stderr)
        return 1
    checks = [(name, lambda name=name: check_encoding(name, shared)) for name in fennimar.list_encodings()
              if name in fennimar.catalog.BUILTIN_NAMES]
    checks.append(("cli", check_cli))
    failed = 0
    for _what, check in checks:
        failures = check()
        for line in failures[:5]:
            print(f"FAILED {line}", file=sys.stderr)
        failed += bool(failures)
    version = ".".join(map(str, sys.version_info[:3]))
    print(f"wheel smoke, Python {version}, data in {os.environ.get('FENNIMAR_DATA_DIR', 'the default directory')}:")
    print(f"{len(checks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
