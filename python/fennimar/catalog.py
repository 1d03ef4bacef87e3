"""The built-in encodings: names, aliases, scanners and the data files each one reads.

The one Python copy of this table: the registry, the fetch, the importer and
the benchmarks read it here. The extension module holds the same table in
C++ (src/core/tokenizer.cpp); tests/python/test_catalog.py keeps the two equal.
"""

from __future__ import annotations

from dataclasses import dataclass

# The pre-tokenization scanners, by the name an ".enc" file gives them.
SCANNERS = ("cl100k", "o200k", "llama3", "qwen", "tekken")

# The shared Unicode tables: which class table each scanner reads, and the NFC table.
THREE_CLASS_TABLE = "uniclass.bin"
FIVE_CLASS_TABLE = "uniclass_o200k.bin"
NFC_TABLE = "nfc.bin"
TABLE_FILES = (THREE_CLASS_TABLE, FIVE_CLASS_TABLE, NFC_TABLE)
CLASS_TABLE_OF_SCANNER = {
    "cl100k": THREE_CLASS_TABLE,
    "llama3": THREE_CLASS_TABLE,
    "qwen": THREE_CLASS_TABLE,
    "o200k": FIVE_CLASS_TABLE,
    "tekken": FIVE_CLASS_TABLE,
}


@dataclass(frozen=True)
class BuiltinEncoding:
    name: str
    scanner: str
    nfc: bool
    vocab_file: str
    special_file: str
    aliases: tuple[str, ...] = ()
    id_offset: int = 0

    @property
    def files(self) -> tuple[str, ...]:
        """The data files it reads, in the order the module loads them."""
        nfc = (NFC_TABLE,) if self.nfc else ()
        return (self.vocab_file, CLASS_TABLE_OF_SCANNER[self.scanner], *nfc, self.special_file)


# In the order the unknown-encoding message lists them.
BUILTINS: tuple[BuiltinEncoding, ...] = (
    BuiltinEncoding("cl100k_base", "cl100k", False, "cl100k.vocab", "cl100k.special"),
    BuiltinEncoding("o200k_base", "o200k", False, "o200k.vocab", "o200k.special"),
    BuiltinEncoding("o200k_harmony", "o200k", False, "o200k.vocab", "o200k_harmony.special"),
    BuiltinEncoding("llama3", "llama3", False, "llama3.vocab", "llama3.special"),
    BuiltinEncoding("llama4", "o200k", False, "llama4.vocab", "llama4.special"),
    BuiltinEncoding("qwen3", "qwen", True, "qwen3.vocab", "qwen3.special", aliases=("qwen2.5", "qwen")),
)

BUILTIN_NAMES = tuple(e.name for e in BUILTINS)
ALIASES = {alias: e.name for e in BUILTINS for alias in e.aliases}
_BY_NAME = {e.name: e for e in BUILTINS}


def users_of_file(file_name: str) -> list[str]:
    """The built-in encodings that read `file_name` (a data file, not a shared table)."""
    return [e.name for e in BUILTINS if file_name in (e.vocab_file, e.special_file)]


def canonical_name(name: str) -> str:
    """The built-in name an alias stands for; any other name unchanged."""
    return ALIASES.get(name, name)


def builtin(name: str) -> BuiltinEncoding | None:
    """The built-in encoding of `name` (or of its alias), or None."""
    return _BY_NAME.get(canonical_name(name))


def unknown_encoding_message(name: str) -> str:
    """The module's error text for a name that is neither built in nor defined."""
    return (
        f"fennimar: unknown encoding: {name} (built-in: {', '.join(BUILTIN_NAMES)}; or import one: "
        "fennimar.import_tokenizer() from Python, tools/import_tokenizer from a checkout)"
    )
