"""The encodings the chat tests render for."""

from __future__ import annotations

import pytest


@pytest.fixture(scope="module")
def encodings():
    """qwen3 and llama3 from the data directory; skips when they are not fetched."""
    import fennimar

    out = {}
    for name in ("qwen3", "llama3"):
        try:
            out[name] = fennimar.get_encoding(name)
        except Exception as exc:  # noqa: BLE001
            pytest.skip(f"{name} data not available: {exc}")
    return out
