"""Reading a Hugging Face tokenizer directory: tokenizer.json, tokenizer_config.json
and special_tokens_map.json, and the fennimar encoding that tokenizer.json becomes.

The vocabulary itself is encoded by a fennimar encoding: a built-in one when
tokenizer.json is byte for byte the file a built-in encoding is fetched from
(its data files are then already in the data directory), otherwise the
file imported once into the data directory under a name made from its
sha256, so a second load maps the compiled file instead of importing again.
"""

from __future__ import annotations

import hashlib
import json
import os
from dataclasses import dataclass, field
from pathlib import Path

TOKENIZER_FILE = "tokenizer.json"
CONFIG_FILE = "tokenizer_config.json"
SPECIAL_TOKENS_MAP_FILE = "special_tokens_map.json"


class HFLoadError(ValueError):
    """A tokenizer directory fennimar cannot serve exactly."""


@dataclass(frozen=True)
class AddedTokenInfo:
    """One added token of tokenizer.json, with the flags transformers keeps for it."""

    id: int
    content: str
    special: bool
    single_word: bool = False
    lstrip: bool = False
    rstrip: bool = False
    normalized: bool = False


@dataclass
class TokenizerFiles:
    """What from_pretrained read from a directory, parsed."""

    directory: Path
    name_or_path: str
    tokenizer_json: bytes  # the file's bytes, kept for save_pretrained
    doc: dict  # tokenizer.json parsed
    config: dict  # tokenizer_config.json merged with special_tokens_map.json
    raw_config: dict  # tokenizer_config.json as read
    special_tokens_map: dict | None
    digest: str = field(default="")


def _read_json(path: Path, what: str) -> dict:
    try:
        doc = json.loads(path.read_bytes())
    except OSError as exc:
        raise HFLoadError(f"fennimar: cannot read {path}: {exc.strerror}") from None
    except (json.JSONDecodeError, UnicodeDecodeError) as exc:
        raise HFLoadError(f"fennimar: {path} is not valid JSON ({exc})") from None
    if not isinstance(doc, dict):
        raise HFLoadError(f"fennimar: {path} is not a JSON object, so not a {what}")
    return doc


def locate(path: str | os.PathLike[str]) -> Path:
    """The directory holding tokenizer.json: `path` itself, or the folder of a file in it."""
    p = Path(path)
    if p.is_file():
        p = p.parent
    if not p.is_dir():
        raise HFLoadError(f"fennimar: {path} is neither a directory nor a file in one")
    if not (p / TOKENIZER_FILE).is_file():
        raise HFLoadError(f"fennimar: {p} holds no {TOKENIZER_FILE}; only fast (tokenizer.json) tokenizers are supported")
    return p


def read_files(path: str | os.PathLike[str]) -> TokenizerFiles:
    directory = locate(path)
    tokenizer_path = directory / TOKENIZER_FILE
    try:
        data = tokenizer_path.read_bytes()
    except OSError as exc:
        raise HFLoadError(f"fennimar: cannot read {tokenizer_path}: {exc.strerror}") from None
    try:
        doc = json.loads(data)
    except (json.JSONDecodeError, UnicodeDecodeError) as exc:
        raise HFLoadError(f"fennimar: {tokenizer_path} is not valid JSON ({exc})") from None
    if not isinstance(doc, dict) or not isinstance(doc.get("model"), dict):
        raise HFLoadError(f"fennimar: {tokenizer_path} has no 'model', so is not a tokenizer.json")
    config_path = directory / CONFIG_FILE
    raw_config = _read_json(config_path, CONFIG_FILE) if config_path.is_file() else {}
    map_path = directory / SPECIAL_TOKENS_MAP_FILE
    special_map = _read_json(map_path, SPECIAL_TOKENS_MAP_FILE) if map_path.is_file() else None
    # special_tokens_map.json, when present, is the later word on the named
    # special tokens, as transformers reads it.
    config = dict(raw_config)
    if special_map:
        config.update(special_map)
    return TokenizerFiles(
        directory, os.fspath(path), data, doc, config, raw_config, special_map, hashlib.sha256(data).hexdigest()
    )


def added_tokens(doc: dict) -> list[AddedTokenInfo]:
    out = []
    for entry in doc.get("added_tokens") or []:
        out.append(
            AddedTokenInfo(
                entry["id"], entry["content"], bool(entry.get("special", False)), bool(entry.get("single_word", False)),
                bool(entry.get("lstrip", False)), bool(entry.get("rstrip", False)), bool(entry.get("normalized", False)),
            )
        )
    for token in out:
        # fennimar matches added tokens exactly where they stand in the text;
        # these flags would make transformers take neighbouring spaces too.
        for flag in ("lstrip", "rstrip", "single_word"):
            if getattr(token, flag):
                raise HFLoadError(
                    f"fennimar: the added token {token.content!r} (id {token.id}) uses {flag}, "
                    "which fennimar's special-token matching does not do"
                )
    return out


def check_decoder(doc: dict, source: Path) -> None:
    """Decoding is byte-level only: ids to bytes to UTF-8 text."""
    decoder = doc.get("decoder")
    kinds = [decoder.get("type")] if isinstance(decoder, dict) else [None]
    if kinds == ["Sequence"]:
        kinds = [d.get("type") for d in decoder.get("decoders") or [] if isinstance(d, dict)]
    if kinds != ["ByteLevel"]:
        raise HFLoadError(f"fennimar: {source}: decoder {json.dumps(decoder)[:120]} is not a byte-level decoder")


def builtin_for_digest(digest: str) -> str | None:
    """The built-in (or test) encoding fetched from exactly this tokenizer.json, if any."""
    from .. import catalog

    for product in catalog.PRODUCTS.values():
        for route in product.routes:
            if route.format == "hf" and route.origin.sha256 == digest:
                return product.name
    return None


def imported_name(digest: str) -> str:
    return f"hf-{digest[:20]}"


def load_encoding(files: TokenizerFiles, data_dir: str | os.PathLike[str] | None = None):
    """The fennimar Tokenizer for files.tokenizer_json, importing it on first use."""
    from .. import get_encoding
    from ..paths import default_data_dir
    from ..sources import ImportRefused

    builtin = builtin_for_digest(files.digest)
    if builtin is not None:
        return get_encoding(builtin, data_dir)
    name = imported_name(files.digest)
    directory = Path(data_dir) if data_dir is not None else default_data_dir()
    if not (directory / f"{name}.enc").is_file():
        from ..importer import import_tokenizer

        try:
            # Two processes importing the same file at once write the same
            # bytes, each renamed into place whole, so either may win.
            import_tokenizer(files.directory / TOKENIZER_FILE, name, data_dir=directory, overwrite=True, format="hf")
        except ImportRefused as exc:
            raise HFLoadError(str(exc)) from None
    return get_encoding(name, directory)
