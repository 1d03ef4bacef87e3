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
from dataclasses import dataclass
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
    """What from_pretrained read from a directory, parsed.

    `doc` is tokenizer.json without its vocabulary and merges (the encoding
    holds those); `vocab_size` and `base_range` are what the tokenizer needs
    of them: the model's vocabulary size and the [lo, hi) ids of its tokens
    that are not added tokens.
    """

    directory: Path
    name_or_path: str
    doc: dict
    config: dict  # tokenizer_config.json merged with special_tokens_map.json
    raw_config: dict  # tokenizer_config.json as read
    special_tokens_map: dict | None
    digest: str  # sha256 of tokenizer.json
    vocab_size: int
    base_range: tuple[int, int]

    def tokenizer_json(self) -> bytes:
        """tokenizer.json's bytes, refused if the file changed since it was loaded."""
        data = (self.directory / TOKENIZER_FILE).read_bytes()
        if hashlib.sha256(data).hexdigest() != self.digest:
            raise HFLoadError(f"fennimar: {self.directory / TOKENIZER_FILE} changed since it was loaded")
        return data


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


# tokenizer.json summaries (everything but the vocabulary and merges), one
# file per tokenizer.json in the data directory, found by the file's path and
# stat: parsing an 11 MB tokenizer.json costs half a second, reading its
# summary a millisecond. A file whose size, times or inode changed is
# summarized again.
INDEX_DIR = "hf-index"
_INDEX_FORMAT = 1


def summarize(path: Path) -> dict:
    """tokenizer.json's digest, slimmed document, vocabulary size and base id range."""
    try:
        data = path.read_bytes()
    except OSError as exc:
        raise HFLoadError(f"fennimar: cannot read {path}: {exc.strerror}") from None
    try:
        doc = json.loads(data)
    except (json.JSONDecodeError, UnicodeDecodeError) as exc:
        raise HFLoadError(f"fennimar: {path} is not valid JSON ({exc})") from None
    model = doc.get("model") if isinstance(doc, dict) else None
    vocab = model.get("vocab") if isinstance(model, dict) else None
    if not isinstance(vocab, dict) or not vocab:
        raise HFLoadError(f"fennimar: {path} has no 'model' with a vocabulary, so is not a tokenizer.json")
    added = {e.get("id") for e in doc.get("added_tokens") or [] if isinstance(e, dict)}
    base = [i for i in vocab.values() if i not in added and isinstance(i, int)]
    if not base:
        raise HFLoadError(f"fennimar: {path}: the vocabulary holds only added tokens")
    slim = dict(doc, model={k: v for k, v in model.items() if k not in ("vocab", "merges")})
    return {"format": _INDEX_FORMAT, "digest": hashlib.sha256(data).hexdigest(), "doc": slim,
            "vocab_size": len(vocab), "base_range": [min(base), max(base) + 1]}


def _summary(path: Path, data_dir: Path) -> dict:
    st = path.stat()
    key = f"{os.path.realpath(path)}\0{st.st_size}\0{st.st_mtime_ns}\0{st.st_ctime_ns}\0{st.st_ino}"
    index = data_dir / INDEX_DIR / f"{hashlib.sha256(key.encode('utf-8', 'surrogateescape')).hexdigest()[:32]}.json"
    try:
        found = json.loads(index.read_bytes())
        if isinstance(found, dict) and found.get("format") == _INDEX_FORMAT:
            return found
    except (OSError, ValueError):
        pass
    summary = summarize(path)
    try:
        index.parent.mkdir(parents=True, exist_ok=True)
        tmp = index.with_name(f".{index.name}.{os.getpid()}.tmp")
        tmp.write_text(json.dumps(summary), encoding="utf-8")
        os.replace(tmp, index)
    except OSError:
        pass  # a read-only data directory: the summary is made again next time
    return summary


def read_files(path: str | os.PathLike[str], data_dir: str | os.PathLike[str] | None = None) -> TokenizerFiles:
    from ..paths import default_data_dir

    directory = locate(path)
    summary = _summary(directory / TOKENIZER_FILE, Path(data_dir) if data_dir is not None else default_data_dir())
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
        directory, os.fspath(path), summary["doc"], config, raw_config, special_map, summary["digest"],
        summary["vocab_size"], tuple(summary["base_range"]),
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
