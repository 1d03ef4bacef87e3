"""`import fennimar` and the light commands bring only what encoding and
decoding need, and a feature whose extra is missing says which extra in one line."""

from __future__ import annotations

import argparse
import os
import subprocess
import sys

import pytest

from tiny_encoding import make_encoding

# Modules a plain `import fennimar` must not pull in: each costs milliseconds
# and serves only the fetch, the importer or the corpus job.
HEAVY = ("pathlib", "dataclasses", "inspect", "typing", "subprocess", "tempfile", "zipfile", "tarfile", "hashlib",
         "urllib.request", "numpy", "pyarrow", "tqdm", "zstandard", "argparse")


def run_python(code: str, cwd=None, env=None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=cwd, env=env)


def modules_after(code: str, env=None) -> set[str]:
    done = run_python(code + "\nimport sys; print(' '.join(sys.modules))", env=env)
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


# What the commands that encode, count, decode or list must not import: the
# corpus job (its modules, numpy, pyarrow, ...), the fetch and the importer.
NOT_FOR_LIGHT_COMMANDS = ("numpy", "pyarrow", "tqdm", "zstandard", "fennimar.corpus", "fennimar.fetch",
                          "fennimar.importer", "fennimar.stream", "pathlib", "urllib.request", "tarfile", "zipfile")

LIGHT_COMMANDS = [
    ["--help"],
    ["encode", "-e", "tiny", "hello world"],
    ["encode", "-e", "tiny", "--allow-special", "hello world"],
    ["count", "-e", "tiny", "hello world"],
    ["decode", "-e", "tiny", "104", "101"],
    ["list"],
]


@pytest.mark.parametrize("argv", LIGHT_COMMANDS, ids=" ".join)
def test_light_commands_import_nothing_of_the_corpus_job(tmp_path, argv):
    make_encoding(tmp_path)
    code = ("from fennimar.__main__ import main\ntry:\n    code = main(%r)\nexcept SystemExit as exc:\n"
            "    code = exc.code\nassert code == 0, code\nprint()" % argv)
    loaded = modules_after(code, env={**os.environ, "FENNIMAR_DATA_DIR": str(tmp_path)})
    heavy = sorted(m for m in loaded if m.split(".")[0] in NOT_FOR_LIGHT_COMMANDS or m in NOT_FOR_LIGHT_COMMANDS
                   or m.startswith("fennimar.corpus"))
    assert heavy == []


def test_tokenize_is_listed_and_its_help_is_the_corpus_jobs(capsys):
    from fennimar.cli import TOKENIZE_HELP, main
    from fennimar.corpus.cli import add_tokenize_parser

    with pytest.raises(SystemExit):
        main(["--help"])
    listed = capsys.readouterr().out
    assert "tokenize" in listed.split("{")[1].split("}")[0]
    full = argparse.ArgumentParser(prog="fennimar")
    add_tokenize_parser(full.add_subparsers())
    assert full._subparsers._group_actions[0]._choices_actions[0].help == TOKENIZE_HELP
    with pytest.raises(SystemExit) as done:
        main(["tokenize", "--help"])
    assert done.value.code == 0
    assert "usage: fennimar tokenize" in capsys.readouterr().out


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
