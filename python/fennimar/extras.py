"""The optional dependencies, and the one-line error when one is missing.

`pip install fennimar` brings numpy alone. The corpus job, the Arrow adapter
and the job's progress bar need the `corpus` extra (pyarrow, zstandard,
tqdm); the Ray engine needs the `ray` extra.
"""

from __future__ import annotations

import importlib
from types import ModuleType


class MissingExtra(ImportError):
    """A feature needs a package of an extra that is not installed; the message is the one line to show."""


def require(module: str, feature: str, extra: str = "corpus") -> ModuleType:
    """`module` imported, or MissingExtra naming the package and the extra that brings it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        package = module.partition(".")[0]
        raise MissingExtra(f"fennimar: {feature} needs {package}: pip install 'fennimar[{extra}]'") from None


def corpus_module(module: str) -> ModuleType:
    """A module the corpus job needs (pyarrow, zstandard, tqdm)."""
    return require(module, "the corpus job")
