"""fennimar: fast, exact byte-pair-encoding tokenizer for large language model vocabularies.

    >>> import fennimar
    >>> enc = fennimar.get_encoding("cl100k_base")
    >>> enc.encode("hello world")
    [15339, 1917]
"""

from __future__ import annotations

from _fennimar import Tokenizer, __version__, _set_datadir

from .paths import default_data_dir

_set_datadir(str(default_data_dir()))

from .importer import import_tokenizer  # noqa: E402
from .registry import clear_cache, encoding_for_model, get_encoding, list_encodings  # noqa: E402

__all__ = [
    "Tokenizer",
    "__version__",
    "get_encoding",
    "list_encodings",
    "clear_cache",
    "encoding_for_model",
    "import_tokenizer",
    "default_data_dir",
]
