"""The catalogue of built-in encodings agrees with itself and with the module's C++ table."""

from __future__ import annotations

import re

import pytest

import fennimar
from fennimar import catalog
from repo_paths import REPO

def test_fetch_products_are_the_builtins_and_write_their_files():
    built_in = [n for n, p in catalog.PRODUCTS.items() if not p.test_only]
    assert built_in == list(catalog.BUILTIN_NAMES)
    for e in catalog.BUILTINS:
        product = catalog.PRODUCTS[e.name]
        assert e.vocab_file in product.files
        assert set(product.files) <= {e.vocab_file, e.special_file}, e.name
        assert product.scanner == e.scanner
    assert all(catalog.builtin(alias).name == name for alias, name in catalog.ALIASES.items())


@pytest.mark.parametrize("name", ["nope", "CL100K_BASE", "qwen4", "o200k"])
def test_the_modules_unknown_encoding_error_is_the_catalogues(tmp_path, name):
    with pytest.raises(RuntimeError) as info:
        fennimar.Tokenizer(name, str(tmp_path))
    assert str(info.value) == catalog.unknown_encoding_message(name)


def cpp_binding(attribute: str):
    T = pytest.importorskip(
        "_fennimar_testing", reason="test-only module not built (run `make test-cpp`, then `make test-python`)"
    )
    if not hasattr(T, attribute):
        pytest.skip(f"the test-only module has no {attribute} yet")
    return getattr(T, attribute)


def comparable(row: dict) -> dict:
    return {
        "name": row["name"],
        "aliases": sorted(row["aliases"]),
        "files": sorted(f.lstrip("/") for f in row["files"]),
        "scanner": str(row["scanner"]).rsplit(".", 1)[-1],
        "nfc": bool(row["nfc"]),
        "id_offset": int(row["id_offset"]),
    }


def test_the_cpp_table_equals_the_catalogue():
    table = cpp_binding("builtin_encoding_table")()
    expected = [
        {"name": e.name, "aliases": e.aliases, "files": e.files, "scanner": e.scanner, "nfc": e.nfc,
         "id_offset": e.id_offset}
        for e in catalog.BUILTINS
    ]
    by_name = lambda rows: {r["name"]: comparable(r) for r in rows}  # noqa: E731
    assert by_name(table) == by_name(expected)


@pytest.mark.parametrize("name", ["nope", "qwen4", ""])
def test_the_cpp_unknown_encoding_message_equals_the_catalogues(name):
    assert cpp_binding("unknown_encoding_message")(name) == catalog.unknown_encoding_message(name)


def routes_table_of_the_docs() -> dict[str, list[str]]:
    """docs/data.md's table of fetch routes: encoding -> its three cells (https, PyPI, npm)."""
    text = (REPO / "docs" / "data.md").read_text(encoding="utf-8")
    table = text[text.index("| encoding | 1. publisher's file"):].split("\n\n")[0].splitlines()[2:]
    rows = {}
    for line in table:
        names, *cells = [c.strip() for c in line.strip("|").split("|")]
        for name in re.sub(r"\(.*?\)", "", names).split(","):
            rows[name.strip()] = cells
    return rows


def test_the_docs_table_of_routes_is_the_catalogues():
    rows = routes_table_of_the_docs()
    assert sorted(rows) == sorted(catalog.PRODUCTS)
    for name, cells in rows.items():
        documented = {registry: cell for registry, cell in zip(("https", "pypi", "npm"), cells) if cell}
        routes = {route.origin.registry: route.origin for route in catalog.PRODUCTS[name].routes}
        assert sorted(documented) == sorted(routes), name
        for registry, origin in routes.items():
            words = [origin.mirror_path] if registry == "https" else [origin.package, origin.version]
            assert all(w in documented[registry] for w in words), (name, registry, documented[registry])
