"""Import a byte-level BPE tokenizer into the data directory as a defined encoding.

`import_tokenizer(source, name)` reads one of three source formats

- a rank file: lines "base64-token rank" (the ".tiktoken" format), which
  carries no pre-tokenization rule, so the caller names the scanner (or gives
  the pattern) and the special tokens;
- a Hugging Face tokenizer.json with a byte-level BPE model;
- a Mistral tekken json;

(read by the modules of sources/), checks it, and writes name.vocab, name.special and name.enc. The files are
first written to a trial folder inside the data directory, where the module
must load them; only then are they renamed into place (the definition file
last), so a refused or failed import leaves the data directory as it was.
Inputs larger than the formats allow are refused as soon as that shows, before
the rest is read.
"""

from __future__ import annotations

import os
import re
import sys
import tempfile
from pathlib import Path

from . import catalog, writers
from .paths import default_data_dir
from .sources import ImportedVocabulary, ImportRefused, load_source, refuse
from .unicode_tables import install_tables

__all__ = ["ImportRefused", "ImportedVocabulary", "check_name", "import_tokenizer"]

_SAFE_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.+-]{0,99}")


def check_name(name: str) -> None:
    """Refuses names that are unsafe as a file name, built in, or would write a built-in's files."""
    if not isinstance(name, str) or not _SAFE_NAME.fullmatch(name):
        raise ImportRefused(
            f"fennimar: bad encoding name {name!r}: use 1 to 100 letters, digits, '_', '-', '.' or '+', "
            "not starting with '.', '-' or '+'"
        )
    if catalog.builtin(name) is not None:
        raise ImportRefused(f"fennimar: {name!r} is a built-in encoding; choose another name")
    # Another name may still share a file with a built-in ("o200k" writes
    # o200k.vocab, which o200k_base and o200k_harmony read): overwriting it
    # would change those encodings, and a later fetch would undo the import.
    for ext in (".vocab", ".special", ".enc"):
        users = catalog.users_of_file(name + ext)
        if users:
            raise ImportRefused(
                f"fennimar: the name {name!r} would write {name}{ext}, a data file of the built-in "
                f"encoding{'s' if len(users) > 1 else ''} {', '.join(users)}; choose another name"
            )


def write_encoding_files(v: ImportedVocabulary, directory: Path, name: str, source: object, comment: str) -> None:
    """Writes name.vocab, name.special and name.enc of `v` once the module loads them.

    They are written to a trial folder inside `directory` (so that the final
    renames stay on one file system) beside the Unicode tables, loaded there,
    and only then renamed into place, the definition file last because it is
    what makes the encoding exist. The Unicode tables are installed too.
    """
    files = {
        f"{name}.vocab": writers.encode_vocab(v.tokens),
        f"{name}.special": writers.encode_special(v.specials),
        f"{name}.enc": writers.encode_definition(v.scanner, v.nfc, v.id_offset, comment),
    }
    directory.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix=".import-", dir=directory) as tmp:
        trial = Path(tmp)
        with writers.staged_files(trial) as stage:
            for file_name, content in files.items():
                stage.add(file_name, content)
        install_tables(trial)
        _check_loads(name, trial, directory, v, source)
        install_tables(directory)
        for file_name in files:
            os.replace(trial / file_name, directory / file_name)


def _check_loads(name: str, trial: Path, directory: Path, v: ImportedVocabulary, source: object) -> None:
    """Refuses what the module cannot load (its limits go beyond the file formats')."""
    try:
        from _fennimar import Tokenizer
    except ModuleNotFoundError as exc:
        if exc.name != "_fennimar":
            raise
        # tools/import_tokenizer in a checkout whose module is not built yet.
        v.notes.append("not checked by loading: the extension module is not built")
        return
    try:
        Tokenizer(name, str(trial))
    except RuntimeError as exc:
        message = str(exc).replace(str(trial), str(directory)).removeprefix("fennimar: ")
        raise refuse(source, f"the module cannot load it: {message}") from None


def import_tokenizer(
    source: str | os.PathLike[str],
    name: str,
    *,
    data_dir: str | os.PathLike[str] | None = None,
    scanner: str | None = None,
    pattern: str | None = None,
    special_tokens: object = None,
    id_offset: int | None = None,
    nfc: bool | None = None,
    overwrite: bool = False,
    format: str | None = None,
) -> ImportedVocabulary:
    """Import a byte-level BPE tokenizer as the encoding `name`.

    `source` is a rank file ("base64-token rank" lines), a Hugging Face
    tokenizer.json or a Mistral tekken json (detected from the content, or
    fixed by `format`: "tiktoken", "hf" or "tekken"). Writes name.vocab,
    name.special and name.enc into `data_dir` (default: the data directory),
    after which `fennimar.get_encoding(name)` loads it.

    - `scanner`: "cl100k", "o200k", "llama3", "qwen" or "tekken"; needed for a
      rank file unless `pattern` is given. For the JSON formats it comes from
      the file's pattern, which must be a known one.
    - `special_tokens`: {text: id} or (text, id) pairs with absolute ids;
      replaces the specials the source lists.
    - `id_offset`: the id of rank 0 (rank files; the JSON formats fix it).
    - `nfc`: normalize input to NFC (rank files; tokenizer.json says it itself).
    - `overwrite`: replace an existing encoding of that name.

    Raises ImportRefused (a ValueError) naming what was found, and writes
    nothing, when the source cannot be encoded exactly or the name is taken.
    Returns what was imported.
    """
    check_name(name)
    directory = Path(data_dir) if data_dir is not None else default_data_dir()
    if not overwrite:
        taken = [f"{name}{ext}" for ext in (".enc", ".vocab", ".special") if (directory / f"{name}{ext}").exists()]
        if taken:
            raise ImportRefused(
                f"fennimar: encoding {name!r} already exists in {directory} ({', '.join(taken)}); "
                "pass overwrite=True (--overwrite) to replace it"
            )
    v = load_source(
        source, scanner=scanner, pattern=pattern, special_tokens=special_tokens, id_offset=id_offset, nfc=nfc, format=format
    )
    # A file name need not be valid UTF-8; the comment must be.
    shown_name = os.fsencode(Path(source).name).decode("utf-8", "replace")
    comment = f"{name}: imported from {shown_name} ({v.source_format})"
    write_encoding_files(v, directory, name, source, comment)
    # A replaced encoding must not be served from the registry's cache. A
    # process that never imported the registry has nothing cached.
    registry = sys.modules.get(f"{__package__}.registry")
    if registry is not None:
        registry.clear_cache(name, directory)
    return v

