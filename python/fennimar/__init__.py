"""fennimar: fast, exact byte-pair-encoding tokenizer for large language model vocabularies.

    >>> import fennimar
    >>> enc = fennimar.get_encoding("cl100k_base")
    >>> enc.encode("hello world")
    [15339, 1917]
"""

# Only what encoding and decoding need is imported here; the importer, the
# fetch and the corpus job come on first use (see __getattr__), so that a
# short-lived process pays milliseconds for `import fennimar`.
from _fennimar import Tokenizer, __version__, _set_datadir

from .paths import data_dir_string, default_data_dir

_set_datadir(data_dir_string())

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

# Names whose modules are imported when first used: name -> (module, attribute or None for the module).
_LAZY = {
    "import_tokenizer": ("importer", "import_tokenizer"),
    "arrow": ("arrow", None),
    "catalog": ("catalog", None),
    "cli": ("cli", None),
    "corpus": ("corpus", None),
    "fetch": ("fetch", None),
    "importer": ("importer", None),
    "stream": ("stream", None),
    "writers": ("writers", None),
}


def __getattr__(name: str):
    try:
        module_name, attribute = _LAZY[name]
    except KeyError:
        raise AttributeError(f"module 'fennimar' has no attribute {name!r}") from None
    import importlib

    module = importlib.import_module(f"{__name__}.{module_name}")
    return module if attribute is None else getattr(module, attribute)


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))
