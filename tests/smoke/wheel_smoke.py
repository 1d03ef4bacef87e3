"""Smoke test of an installed fennimar wheel, run by each interpreter it was built for.

    python tests/smoke/wheel_smoke.py SHARED_DIR

Needs only the installed package and its data directory (FENNIMAR_DATA_DIR):
no pytest, no source tree on the path. For every built-in encoding it
encodes and decodes the golden texts (ids checked where a golden file
exists, round trips everywhere), encodes them again with encode_batch,
pickles the tokenizer, and runs the command line's encode. Then one of each
of the surfaces that import more of the package: a `tokenize` job (or, in an
environment without the corpus libraries, its one-line request for them),
`count --chat`, and `encode_arrow` of a column made here through the Arrow C
data interface (so that no pyarrow is needed). Prints one line "N passed, M
failed" and exits non-zero on any failure.
"""

from __future__ import annotations

import ctypes
import gzip
import json
import os
import pickle
import subprocess
import sys
import tempfile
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


def run_cli(*args: str, stdin: str | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "fennimar", *args], input=stdin, capture_output=True, text=True,
                          timeout=300)


def check_tokenize() -> list[str]:
    """A small job into flat token files; without pyarrow, the one line that asks for the corpus extra."""
    try:
        import pyarrow  # noqa: F401
        have_corpus = True
    except ImportError:
        have_corpus = False
    texts = ["hello world", "a second document"]
    with tempfile.TemporaryDirectory() as work:
        source = Path(work) / "docs.jsonl"
        source.write_text("".join(json.dumps({"text": t}) + "\n" for t in texts), encoding="utf-8")
        done = run_cli("tokenize", str(source), "-o", str(Path(work) / "out"), "-e", "cl100k_base", "--format", "bin",
                       "--quiet")
        if not have_corpus:
            lines = done.stderr.splitlines()
            if done.returncode != 1 or len(lines) != 1 or "fennimar[corpus]" not in lines[0]:
                return [f"tokenize without the corpus libraries: exit {done.returncode}, errors {done.stderr!r}"]
            return []
        if done.returncode != 0:
            return [f"tokenize: exit {done.returncode}, errors {done.stderr.strip()!r}"]
        tok = fennimar.get_encoding("cl100k_base")
        written = sorted((Path(work) / "out").glob("*.bin"))
        import numpy as np

        ids = np.concatenate([np.fromfile(f, dtype=np.uint32) for f in written]).tolist() if written else []
        if ids != [i for t in texts for i in tok.encode_ordinary(t)]:
            return [f"tokenize: the token files hold {ids[:10]}..., not the texts' ids"]
    return []


def check_count_chat() -> list[str]:
    messages = [{"role": "user", "content": "What is 2 + 2?"}, {"role": "assistant", "content": "4"}]
    done = run_cli("count", "--chat", "-e", "o200k_harmony", stdin=json.dumps(messages) + "\n")
    expected = len(fennimar.get_encoding("o200k_harmony").encode_chat(messages))
    if done.returncode != 0 or done.stdout != f"{expected}\n":
        return [f"count --chat: exit {done.returncode}, output {done.stdout!r} (expected {expected}), "
                f"errors {done.stderr.strip()!r}"]
    return []


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


SchemaRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ArrayRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
ArrowSchema._fields_ = [("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
                        ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
                        ("children", ctypes.c_void_p), ("dictionary", ctypes.c_void_p),
                        ("release", SchemaRelease), ("private_data", ctypes.c_void_p)]
ArrowArray._fields_ = [("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
                       ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
                       ("buffers", ctypes.POINTER(ctypes.c_void_p)), ("children", ctypes.c_void_p),
                       ("dictionary", ctypes.c_void_p), ("release", ArrayRelease), ("private_data", ctypes.c_void_p)]


class StringColumn:
    """A utf8 column exported through the Arrow PyCapsule interface, made with ctypes:
    what any Arrow producer hands over, without pyarrow in the environment."""

    def __init__(self, texts: list[str]):
        data = [t.encode() for t in texts]
        self._offsets = (ctypes.c_int32 * (len(data) + 1))(*[sum(map(len, data[:i])) for i in range(len(data) + 1)])
        self._data = ctypes.create_string_buffer(b"".join(data) or b"\0")
        self._buffers = (ctypes.c_void_p * 3)(None, ctypes.addressof(self._offsets), ctypes.addressof(self._data))
        self._length = len(data)
        # The release callbacks mark the structs released; the memory stays this object's.
        self._release_schema = SchemaRelease(lambda s: setattr(s.contents, "release", SchemaRelease()))
        self._release_array = ArrayRelease(lambda a: setattr(a.contents, "release", ArrayRelease()))

    def __arrow_c_array__(self, requested_schema=None):
        self._schema = ArrowSchema(b"u", b"text", None, 2, 0, None, None, self._release_schema, None)
        self._array = ArrowArray(self._length, 0, 0, 3, 0, self._buffers, None, None, self._release_array, None)
        new_capsule = ctypes.pythonapi.PyCapsule_New
        new_capsule.restype, new_capsule.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        return (new_capsule(ctypes.addressof(self._schema), b"arrow_schema", None),
                new_capsule(ctypes.addressof(self._array), b"arrow_array", None))


def check_encode_arrow() -> list[str]:
    tok = fennimar.get_encoding("cl100k_base")
    texts = ["hello world", "", "δέλτα 東京"]
    lists = tok.encode_arrow(StringColumn(texts))
    got = [lists.tokens[lists.offsets[i]:lists.offsets[i + 1]].tolist() for i in range(len(lists))]
    if got != [tok.encode_ordinary(t) for t in texts]:
        return [f"encode_arrow: {got}, not the texts' ids"]
    return []


def main() -> int:
    shared = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[3] / "shared"
    where = Path(fennimar.__file__).resolve()
    if "site-packages" not in where.parts:
        print(f"wheel smoke: fennimar imported from {where}, not from an installed wheel", file=sys.stderr)
        return 1
    checks = [(name, lambda name=name: check_encoding(name, shared)) for name in fennimar.list_encodings()
              if name in fennimar.catalog.BUILTIN_NAMES]
    checks += [("cli", check_cli), ("tokenize", check_tokenize), ("count --chat", check_count_chat),
               ("encode_arrow", check_encode_arrow)]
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
