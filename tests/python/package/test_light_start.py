"""`import fennimar` brings only what encoding and decoding need, and a
feature whose extra is missing says which extra in one line."""

from __future__ import annotations

import subprocess
import sys

import pytest

# Modules a plain `import fennimar` must not pull in: each costs milliseconds
# and serves only the fetch, the importer or the corpus job.
HEAVY = ("pathlib", "dataclasses", "inspect", "typing", "subprocess", "tempfile", "zipfile", "tarfile", "hashlib",
         "urllib.request", "numpy", "pyarrow", "tqdm", "zstandard", "argparse")


def run_python(code: str, cwd=None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=cwd)


def modules_after(code: str) -> set[str]:
    done = run_python(code + "\nimport sys; print(' '.join(sys.modules))")
    assert done.returncode == 0, done.stderr
    return set(done.stdout.split())


def test_import_fennimar_is_light():
    before = modules_after("pass")
    loaded = modules_after("import fennimar") - before
    assert {m for m in loaded if m.startswith("fennimar")} == {"fennimar", "fennimar.paths", "fennimar.registry"}
    assert sorted(loaded & set(HEAVY)) == []


def test_the_rest_comes_on_first_use():
    loaded = modules_after("import fennimar\nfennimar.import_tokenizer\nfennimar.fetch")
    assert {"fennimar.importer", "fennimar.fetch"} <= loaded


BLOCK_PYARROW = "import sys; sys.modules['pyarrow'] = None\n"

MISSING_EXTRA_CASES = [
    # (what, code run with pyarrow missing, the one line on standard error)
    ("corpus job", "from fennimar.__main__ import main; sys.exit(main(['tokenize', 'in.jsonl', '-o', 'out']))",
     "fennimar: the corpus job needs pyarrow: pip install 'fennimar[corpus]'"),
    ("arrow adapter", "from fennimar.__main__ import main\ntry:\n    import fennimar.arrow\n"
     "except ImportError as exc:\n    print(exc, file=sys.stderr); sys.exit(1)",
     "fennimar: the Arrow adapter needs pyarrow: pip install 'fennimar[corpus]'"),
]


@pytest.mark.parametrize("what, code, line", MISSING_EXTRA_CASES, ids=[c[0] for c in MISSING_EXTRA_CASES])
def test_a_missing_extra_is_one_line_naming_it(tmp_path, what, code, line):
    done = run_python(BLOCK_PYARROW + code, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr == line + "\n"
