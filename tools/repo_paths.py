"""Where the checkout and the shared test data are, for the tests and the benchmarks.

The shared data (real texts in corpus/, expected ids in golden/) sits beside the checkout as
../shared in the project's workspace; FENNIMAR_SHARED points elsewhere. A user's clone has none:
whatever needs it skips or says so.
"""

from __future__ import annotations

import os
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
SHARED_ENV = "FENNIMAR_SHARED"


def shared_dir() -> Path:
    """The shared test data: $FENNIMAR_SHARED, else ../shared beside the checkout."""
    override = os.environ.get(SHARED_ENV)
    return Path(override).expanduser() if override else REPO.parent / "shared"


def corpus_dir() -> Path:
    """The real texts the tests and benchmarks read (en.txt, zh.txt, multi.jsonl, ...)."""
    return shared_dir() / "corpus"
