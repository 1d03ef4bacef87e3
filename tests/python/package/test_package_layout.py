"""The package's modules import one another without a circle, and each imports on its own."""

from __future__ import annotations

import ast
import subprocess
import sys
from pathlib import Path

import pytest
from repo_paths import REPO

PACKAGE = REPO / "python" / "fennimar"


def module_name(path: Path) -> str:
    parts = ["fennimar", *path.relative_to(PACKAGE).with_suffix("").parts]
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


MODULES = {module_name(p): p for p in sorted(PACKAGE.rglob("*.py"))}


def imports_of(name: str, path: Path) -> set[str]:
    """The package's modules that `name` imports, at its top or inside a function."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found |= {a.name for a in node.names}
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join(anchor + ([node.module] if node.module else []))
            for alias in node.names:
                # "from . import x" names a module when x is one.
                found.add(f"{base}.{alias.name}" if f"{base}.{alias.name}" in MODULES else base)
    return {m for m in found if m in MODULES and m != name}


def test_no_import_circle():
    graph = {name: imports_of(name, path) for name, path in MODULES.items()}
    state: dict[str, str] = {}

    def visit(name: str, trail: list[str]) -> None:
        state[name] = "open"
        for target in sorted(graph[name]):
            if state.get(target) == "open":
                pytest.fail("import circle: " + " -> ".join(trail[trail.index(target):] + [target]))
            if target not in state:
                visit(target, trail + [target])
        state[name] = "done"

    for name in graph:
        if name not in state:
            visit(name, [name])


@pytest.mark.parametrize("name", sorted(MODULES))
def test_each_module_imports_first_in_a_fresh_interpreter(name):
    done = subprocess.run([sys.executable, "-c", f"import {name}"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def test_the_corpus_job_asks_a_place_and_never_which_kind_it_is():
    """Where the corpus job's files live is one seam (corpus/place.py): a new kind of
    storage is a new class there, not a branch in the job, its tasks or its manifest."""
    import re

    kind_test = re.compile(r"isinstance\([^)]*(ObjectPath|LocalPath|Path)\b")
    offenders = [f"{name}:{number}" for name, path in MODULES.items()
                 if name.startswith("fennimar.corpus.") and name != "fennimar.corpus.place"
                 for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
                 if kind_test.search(line)]
    assert offenders == []
