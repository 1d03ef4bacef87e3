"""The committed type stub lists exactly the module's members, with the same parameters."""

from __future__ import annotations

import ast
import re

import _fennimar
from repo_paths import REPO

STUB = REPO / "python" / "_fennimar.pyi"


def _stub_classes():
    tree = ast.parse(STUB.read_text())
    module_names = set()
    classes: dict[str, dict[str, list[str] | None]] = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = classes.setdefault(node.name, {})
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    is_prop = any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list)
                    args = item.args
                    params = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs][1:]
                    members[item.name] = None if is_prop else params
            module_names.add(node.name)
        elif isinstance(node, ast.FunctionDef):
            module_names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            module_names.add(node.target.id)
    return module_names, classes


def _runtime_params(func) -> list[str]:
    # The binding layer renders "name(self: ..., a: T, *, b: T = ...) -> R" as the first doc line.
    first = func.__doc__.splitlines()[0]
    inside = first[first.index("(") + 1 : first.rindex(")")]
    names = re.findall(r"(?:^|,\s*)(\w+)(?=:)", inside)
    return [n for n in names if n != "self"]


def test_stub_matches_module():
    module_names, classes = _stub_classes()
    runtime_module = {n for n in vars(_fennimar) if not n.startswith("__") or n == "__version__"}
    assert module_names == runtime_module
    for class_name, members in classes.items():
        cls = getattr(_fennimar, class_name)
        # Public members, the protocol methods a stub lists, and __init__
        # where the class binds a constructor (not the slot of a class that
        # only the module makes).
        runtime_members = {n for n in vars(cls) if not n.startswith("_") or n in ("__repr__", "__len__", "__arrow_c_array__")
                           or (n == "__init__" and (vars(cls)[n].__doc__ or "").startswith("__init__("))}
        assert set(members) == runtime_members, class_name
        for name, params in members.items():
            attr = vars(cls)[name]
            if params is None:
                assert isinstance(attr, property), name
            else:
                assert _runtime_params(attr) == params, name
