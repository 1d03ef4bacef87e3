"""Shared fixtures: where the real data and the shared corpus live."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest
import repo_paths

SHARED = repo_paths.shared_dir()

# The test-only module built by the developer build (make test-cpp).
_testing_dir = os.environ.get("FENNIMAR_TESTING_MODULE_DIR")
if _testing_dir and _testing_dir not in sys.path:
    sys.path.insert(0, _testing_dir)


@pytest.fixture(scope="session")
def shared_dir() -> Path:
    if not SHARED.is_dir():
        pytest.skip(
            f"shared test data not found at {SHARED} (only present in the project's workspace; "
            f"${repo_paths.SHARED_ENV} points elsewhere)"
        )
    return SHARED


@pytest.fixture(scope="session")
def data_dir() -> Path:
    """The data directory holding the fetched built-in encodings."""
    from fennimar.paths import default_data_dir

    return default_data_dir()


def fetched_encoding(name: str):
    """The tokenizer `name` from the data directory; skips the test when it is not fetched."""
    import fennimar

    try:
        return fennimar.get_encoding(name)
    except Exception as exc:  # noqa: BLE001
        pytest.skip(f"{name} data not available: {exc}")


@pytest.fixture(scope="session")
def cl100k():
    return fetched_encoding("cl100k_base")


@pytest.fixture(scope="session")
def qwen3():
    return fetched_encoding("qwen3")
