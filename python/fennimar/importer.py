"""Import a byte-level BPE tokenizer into the data directory as a defined encoding.

`import_tokenizer(source, name)` reads one of three source formats

- a rank file: lines "base64-token rank" (the ".tiktoken" format), which
  carries no pre-tokenization rule, so the caller names the scanner (or gives
  the pattern) and the special tokens;
- a Hugging Face tokenizer.json with a byte-level BPE model;
- a Mistral tekken json;

checks it, and writes name.vocab, name.special and name.enc. Every check runs
before the first byte is written, and the three files are renamed into place
only after all of them were written in full, so a refused or failed import
leaves the data directory as it was.

The encoder gives exactly the reference ids only when the source's splitting
rule is one of the hand-written scanners, so the scanner is chosen by exact
comparison of the source's pattern with the spellings in `KNOWN_PATTERNS`;
any other pattern is refused rather than approximated.
"""

from __future__ import annotations

import argparse
import base64
import binascii
import json
import os
import re
import sys
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from pathlib import Path

from . import writers
from .paths import default_data_dir

BUILTIN_NAMES = frozenset(
    {"cl100k_base", "o200k_base", "o200k_harmony", "llama3", "llama4", "qwen3", "qwen2.5", "qwen"}
)

# ---------------------------------------------------------------- patterns
# Every spelling below is one that real tokenizer files use (or the canonical
# form of the rule); spellings that differ only in ways a regex engine cannot
# tell apart map to the same scanner. The apostrophe group comes in two
# spellings: "'(?i:[sdmt]|ll|ve|re)" and "(?i:'s|'t|'re|'ve|'m|'ll|'d)" match
# the same strings, since no suffix is a prefix of another.

_CONTRACTIONS_SHORT = r"'(?i:[sdmt]|ll|ve|re)"
_CONTRACTIONS_LONG = r"(?i:'s|'t|'re|'ve|'m|'ll|'d)"

_UPPER = r"[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]"
_LOWER = r"[\p{Ll}\p{Lm}\p{Lo}\p{M}]"

KNOWN_PATTERNS: dict[str, tuple[str, ...]] = {
    "cl100k": (
        _CONTRACTIONS_SHORT
        + r"|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s+$|\s*[\r\n]|\s+(?!\S)|\s",
        # The same rule with possessive quantifiers, as the rule's owner now
        # publishes it; possession changes no match here because no quantified
        # run can give back a character that the next item would accept.
        _CONTRACTIONS_SHORT
        + r"|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s",
        _CONTRACTIONS_LONG
        + r"|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s+$|\s*[\r\n]|\s+(?!\S)|\s",
    ),
    # Also the older form of the cl100k rule, which ends "\s*[\r\n]+|\s+(?!\S)|\s+".
    "llama3": (
        _CONTRACTIONS_SHORT
        + r"|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
        _CONTRACTIONS_LONG
        + r"|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    ),
    "qwen": (
        _CONTRACTIONS_SHORT
        + r"|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
        _CONTRACTIONS_LONG
        + r"|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    ),
    "o200k": (
        rf"[^\r\n\p{{L}}\p{{N}}]?{_UPPER}*{_LOWER}+{_CONTRACTIONS_LONG}?"
        rf"|[^\r\n\p{{L}}\p{{N}}]?{_UPPER}+{_LOWER}*{_CONTRACTIONS_LONG}?"
        r"|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    ),
    "tekken": (
        rf"[^\r\n\p{{L}}\p{{N}}]?{_UPPER}*{_LOWER}+"
        rf"|[^\r\n\p{{L}}\p{{N}}]?{_UPPER}+{_LOWER}*"
        r"|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    ),
}

_SCANNER_OF_PATTERN = {p: s for s, spellings in KNOWN_PATTERNS.items() for p in spellings}


def scanner_for_pattern(pattern: str) -> str | None:
    """The scanner whose rule `pattern` spells exactly, or None."""
    return _SCANNER_OF_PATTERN.get(pattern)


# ---------------------------------------------------------------- byte alphabet


def byte_level_alphabet() -> dict[str, int]:
    """Character to byte for byte-level BPE token strings.

    The printable Latin-1 characters "!".."~", "¡".."¬" and "®".."ÿ" stand for
    their own byte; the other 68 bytes (controls, space, DEL, the C1 range,
    no-break space and soft hyphen) are shifted to U+0100 upward, in byte order.
    """
    printable = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    table = {chr(b): b for b in printable}
    shifted = 0
    for b in range(256):
        if b not in printable:
            table[chr(0x100 + shifted)] = b
            shifted += 1
    return table


_ALPHABET = byte_level_alphabet()


# ---------------------------------------------------------------- the result


class ImportRefused(ValueError):
    """The source cannot be imported exactly; nothing was written."""


@dataclass
class ImportedVocabulary:
    tokens: list[bytes]  # tokens[r] is the byte string of rank r
    specials: list[tuple[bytes, int]]  # (text, absolute id), in order
    scanner: str
    nfc: bool
    id_offset: int
    source_format: str
    notes: list[str] = field(default_factory=list)

    @property
    def n_vocab(self) -> int:
        top = self.id_offset + len(self.tokens)
        return max([top] + [i + 1 for _, i in self.specials])


def _refuse(source: object, message: str) -> ImportRefused:
    return ImportRefused(f"fennimar: cannot import {source}: {message}")


def _show(raw: bytes) -> str:
    return repr(raw)[1:] if len(raw) <= 40 else repr(raw[:40])[1:] + "..."


# ---------------------------------------------------------------- readers


def read_rank_file(data: bytes, source: object = "rank file") -> list[bytes]:
    """Tokens in rank order from lines "base64-token rank"; blank lines are skipped."""
    by_rank: dict[int, bytes] = {}
    line_of: dict[int, int] = {}
    for lineno, line in enumerate(data.splitlines(), 1):
        fields = line.split()
        if not fields:
            continue
        if len(fields) != 2 or not fields[1].isdigit():
            raise _refuse(source, f"line {lineno} is not 'base64-token rank': {_show(line)}")
        try:
            token = base64.b64decode(fields[0], validate=True)
        except (binascii.Error, ValueError):
            raise _refuse(source, f"line {lineno}: bad base64 token {_show(fields[0])}") from None
        rank = int(fields[1])
        if rank in by_rank:
            raise _refuse(source, f"rank {rank} appears twice (lines {line_of[rank]} and {lineno})")
        by_rank[rank] = token
        line_of[rank] = lineno
    if not by_rank:
        raise _refuse(source, "no 'base64-token rank' lines found")
    return _contiguous(by_rank, 0, source, "rank")


def _contiguous(by_id: Mapping[int, bytes], lowest: int, source: object, what: str) -> list[bytes]:
    n = len(by_id)
    if n > writers.MAX_VOCAB_TOKENS:
        raise _refuse(source, f"{n} base tokens; at most {writers.MAX_VOCAB_TOKENS} are supported")
    highest = max(by_id)
    if highest - lowest + 1 != n:
        missing = next(i for i in range(lowest, highest + 1) if i not in by_id)
        raise _refuse(
            source,
            f"the {what}s are not contiguous: {n} tokens with {what}s {lowest}..{highest}, "
            f"{what} {missing} is missing",
        )
    return [by_id[lowest + r] for r in range(n)]


def _bytes_of(token: str, token_id: int, source: object) -> bytes:
    try:
        return bytes(_ALPHABET[c] for c in token)
    except KeyError as exc:
        ch = exc.args[0]
        raise _refuse(
            source,
            f"not a byte-level vocabulary: token {token!r} (id {token_id}) holds U+{ord(ch):04X}, "
            "which is outside the byte-level alphabet",
        ) from None


def _find_pre_tokenizers(node: object) -> list[dict]:
    if not isinstance(node, dict):
        return []
    if node.get("type") == "Sequence":
        out: list[dict] = []
        for child in node.get("pretokenizers") or []:
            out += _find_pre_tokenizers(child)
        return out
    return [node]


def _hf_nfc(normalizer: object, source: object) -> bool:
    if normalizer is None:
        return False
    if isinstance(normalizer, dict):
        kind = normalizer.get("type")
        if kind == "NFC":
            return True
        if kind == "Sequence":
            parts = normalizer.get("normalizers") or []
            if all(isinstance(p, dict) and p.get("type") == "NFC" for p in parts):
                return bool(parts)
    raise _refuse(source, f"unsupported normalizer {json.dumps(normalizer)[:200]} (only none or NFC)")


def read_hf_tokenizer(doc: dict, source: object) -> tuple[list[bytes], list[tuple[bytes, int]], str | None, bool, int]:
    """(tokens, specials, pattern, nfc, id_offset) of a tokenizer.json."""
    model = doc.get("model")
    if not isinstance(model, dict) or model.get("type") != "BPE":
        kind = model.get("type") if isinstance(model, dict) else None
        raise _refuse(source, f"the model is {kind!r}, not a byte-level BPE model")
    if model.get("byte_fallback"):
        raise _refuse(source, "the BPE model uses byte fallback; only byte-level BPE is supported")
    for key in ("continuing_subword_prefix", "end_of_word_suffix"):
        if model.get(key):
            raise _refuse(source, f"the BPE model uses {key} {model[key]!r}; only plain byte-level BPE is supported")

    pre = _find_pre_tokenizers(doc.get("pre_tokenizer"))
    byte_level = [p for p in pre if p.get("type") == "ByteLevel"]
    splits = [p for p in pre if p.get("type") == "Split"]
    others = [p.get("type") for p in pre if p.get("type") not in ("ByteLevel", "Split")]
    if not byte_level:
        raise _refuse(source, "no ByteLevel pre-tokenizer: not a byte-level BPE tokenizer")
    if others:
        raise _refuse(source, f"unsupported pre-tokenizer(s): {', '.join(map(str, others))}")
    if any(p.get("add_prefix_space") for p in byte_level):
        raise _refuse(source, "the ByteLevel pre-tokenizer adds a prefix space, which no scanner does")
    if len(splits) != 1 or any(p.get("use_regex", True) for p in byte_level):
        what = "the ByteLevel pre-tokenizer's own pattern" if not splits else f"{len(splits)} Split pre-tokenizers"
        raise _refuse(source, f"unknown pre-tokenization ({what}); exactly one Split with a known pattern is supported")
    split = splits[0]
    pattern_node = split.get("pattern") or {}
    if "Regex" not in pattern_node or split.get("behavior") != "Isolated" or split.get("invert"):
        raise _refuse(source, f"unsupported Split pre-tokenizer {json.dumps(split)[:200]}")
    pattern = pattern_node["Regex"]

    nfc = _hf_nfc(doc.get("normalizer"), source)

    vocab = model.get("vocab")
    if not isinstance(vocab, dict) or not vocab:
        raise _refuse(source, "the BPE model has no vocabulary")
    added = doc.get("added_tokens") or []
    added_ids = {int(a["id"]) for a in added}
    by_id: dict[int, bytes] = {}
    text_of_id: dict[int, str] = {}
    for text, token_id in vocab.items():
        token_id = int(token_id)
        if token_id in added_ids:
            continue
        if token_id in by_id:
            raise _refuse(source, f"id {token_id} belongs to two tokens, {text_of_id[token_id]!r} and {text!r}")
        by_id[token_id] = _bytes_of(text, token_id, source)
        text_of_id[token_id] = text
    if not by_id:
        raise _refuse(source, "the vocabulary holds only added tokens")
    id_offset = min(by_id)
    tokens = _contiguous(by_id, id_offset, source, "id")
    _check_merges(model.get("merges") or [], vocab, [text_of_id[i] for i in sorted(text_of_id)], source)

    specials = [(str(a["content"]).encode("utf-8"), int(a["id"])) for a in sorted(added, key=lambda a: int(a["id"]))]
    return tokens, specials, pattern, nfc, id_offset


def _check_merges(merges: list, vocab: Mapping[str, int], base: list[str], source: object) -> None:
    """Checks that the merge list describes the same BPE as the ranks do.

    The encoder merges by rank: of all adjacent pairs whose concatenation is a
    token, the one with the lowest rank goes first. The merge list agrees with
    that when
    - both parts and the result of every merge are tokens,
    - the results' ranks never decrease along the list (merge priority is rank
      order; files that list several splits of one token give them the same
      rank, which is why a result's rank is not always above its parts'), and
    - every token longer than one byte is the result of at least one merge
      whose two parts both rank below it, so rank-ordered merging can build it.
    """
    previous = -1
    previous_index = -1
    reachable: set[str] = set()
    for index, merge in enumerate(merges):
        if isinstance(merge, str):
            parts = merge.split(" ")
        elif isinstance(merge, list):
            parts = merge
        else:
            parts = []
        if len(parts) != 2:
            raise _refuse(source, f"merge {index} is not a pair: {merge!r}")
        left, right = parts
        result = left + right
        for piece in (left, right, result):
            if piece not in vocab:
                raise _refuse(source, f"merge {index} ({left!r} + {right!r}) uses {piece!r}, which is not in the vocabulary")
        rank = vocab[result]
        if rank < previous:
            raise _refuse(
                source,
                f"merge order disagrees with the ranks: merge {index} ({left!r} + {right!r}) gives rank {rank}, "
                f"after merge {previous_index} gave rank {previous}",
            )
        previous, previous_index = rank, index
        if vocab[left] < rank and vocab[right] < rank:
            reachable.add(result)
    if merges:
        for text in base:
            if len(text) > 1 and text not in reachable:
                token_id = vocab[text]
                raise _refuse(
                    source,
                    f"token {text!r} (id {token_id}) is not the result of any merge of two lower-ranked tokens",
                )


def read_tekken(doc: dict, source: object) -> tuple[list[bytes], list[tuple[bytes, int]], str | None, int | None]:
    """(tokens, specials, pattern, id_offset) of a Mistral tekken json."""
    config = doc.get("config") or {}
    entries = doc.get("vocab")
    if not isinstance(entries, list) or not entries:
        raise _refuse(source, "the tekken file has no vocab list")
    by_rank: dict[int, bytes] = {}
    for entry in entries:
        try:
            rank = int(entry["rank"])
            token = base64.b64decode(entry["token_bytes"], validate=True)
        except (KeyError, TypeError, ValueError, binascii.Error):
            raise _refuse(source, f"bad vocab entry {json.dumps(entry)[:120]}") from None
        if rank in by_rank:
            raise _refuse(source, f"rank {rank} appears twice")
        by_rank[rank] = token
    n_special = config.get("default_num_special_tokens")
    vocab_size = config.get("default_vocab_size")
    if vocab_size is not None and n_special is not None:
        # The file may list more ranks than the model uses: the model's
        # vocabulary is the first default_vocab_size - specials ranks.
        keep = int(vocab_size) - int(n_special)
        if keep <= 0:
            raise _refuse(source, f"default_vocab_size {vocab_size} leaves no room beside {n_special} special tokens")
        by_rank = {r: t for r, t in by_rank.items() if r < keep}
    tokens = _contiguous(by_rank, 0, source, "rank")
    specials = []
    for entry in doc.get("special_tokens") or []:
        try:
            specials.append((str(entry["token_str"]).encode("utf-8"), int(entry["rank"])))
        except (KeyError, TypeError, ValueError):
            raise _refuse(source, f"bad special token entry {json.dumps(entry)[:120]}") from None
    pattern = config.get("pattern")
    return tokens, specials, pattern, (int(n_special) if n_special is not None else None)


# ---------------------------------------------------------------- checks


def _normalize_specials(special_tokens: object, source: object) -> list[tuple[bytes, int]]:
    if isinstance(special_tokens, Mapping):
        items: Iterable = special_tokens.items()
    else:
        items = special_tokens  # type: ignore[assignment]
    out = []
    for item in items:
        try:
            text, token_id = item
        except (TypeError, ValueError):
            raise _refuse(source, f"special token {item!r} is not a (text, id) pair") from None
        raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
        if isinstance(token_id, bool) or not isinstance(token_id, int):
            raise _refuse(source, f"special token {raw!r} has id {token_id!r}, not an int")
        out.append((raw, token_id))
    return out


def check_vocabulary(v: ImportedVocabulary, source: object) -> None:
    """Every rule the data files and the encoder rely on; raises ImportRefused."""
    n = len(v.tokens)
    if not 1 <= n <= writers.MAX_VOCAB_TOKENS:
        raise _refuse(source, f"{n} base tokens; 1 to {writers.MAX_VOCAB_TOKENS} are supported")
    first_rank: dict[bytes, int] = {}
    for rank, token in enumerate(v.tokens):
        if not 1 <= len(token) <= writers.MAX_TOKEN_BYTES:
            raise _refuse(
                source,
                f"the token of rank {rank} is {len(token)} bytes long ({_show(token)}); "
                f"tokens of 1 to {writers.MAX_TOKEN_BYTES} bytes are supported",
            )
        other = first_rank.setdefault(token, rank)
        if other != rank:
            raise _refuse(source, f"the byte string {_show(token)} has two ranks, {other} and {rank}")
    missing = [b for b in range(256) if bytes([b]) not in first_rank]
    if missing:
        raise _refuse(
            source,
            f"not a byte-level vocabulary: {len(missing)} byte values have no token "
            f"(first: 0x{missing[0]:02X}), so some texts could not be encoded",
        )
    if v.id_offset < 0 or v.id_offset + n > 1 << 32:
        raise _refuse(source, f"id_offset {v.id_offset} puts base ids outside 0..2^32-1")
    if len(v.specials) > writers.MAX_SPECIAL_TOKENS:
        raise _refuse(source, f"{len(v.specials)} special tokens; at most {writers.MAX_SPECIAL_TOKENS} are supported")
    seen_text: dict[bytes, int] = {}
    seen_id: dict[int, bytes] = {}
    for text, token_id in v.specials:
        if not 1 <= len(text) <= writers.MAX_SPECIAL_BYTES:
            raise _refuse(
                source,
                f"special token {_show(text)} is {len(text)} bytes long; 1 to {writers.MAX_SPECIAL_BYTES} are supported",
            )
        if not 0 <= token_id < 1 << 32:
            raise _refuse(source, f"special token {_show(text)} has id {token_id}, outside 0..2^32-1")
        if v.id_offset <= token_id < v.id_offset + n:
            raise _refuse(
                source,
                f"special token {_show(text)} has id {token_id}, inside the base ids "
                f"{v.id_offset}..{v.id_offset + n - 1}",
            )
        if text in seen_text:
            raise _refuse(source, f"special token {_show(text)} is given twice (ids {seen_text[text]} and {token_id})")
        if token_id in seen_id:
            raise _refuse(source, f"id {token_id} is given to two special tokens, {_show(seen_id[token_id])} and {_show(text)}")
        seen_text[text] = token_id
        seen_id[token_id] = text


# ---------------------------------------------------------------- loading a source


FORMATS = ("tiktoken", "hf", "tekken")


def detect_format(data: bytes) -> tuple[str, dict | None]:
    """The source format of a file's bytes, and its parsed JSON document if it is one."""
    if data.lstrip()[:1] == b"{":
        try:
            doc = json.loads(data)
        except (json.JSONDecodeError, UnicodeDecodeError) as exc:
            raise ImportRefused(f"not valid JSON ({exc})") from None
        if isinstance(doc, dict) and isinstance(doc.get("model"), dict):
            return "hf", doc
        if isinstance(doc, dict) and isinstance(doc.get("vocab"), list) and "config" in doc:
            return "tekken", doc
        raise ImportRefused("a JSON file that is neither a tokenizer.json (no 'model') nor a tekken file (no 'config' and 'vocab' list)")
    return "tiktoken", None


def load_source(
    source: str | os.PathLike[str] | bytes,
    *,
    scanner: str | None = None,
    pattern: str | None = None,
    special_tokens: object = None,
    id_offset: int | None = None,
    nfc: bool | None = None,
    format: str | None = None,
    label: str | None = None,
) -> ImportedVocabulary:
    """Reads and checks a source (a path, or the file's bytes); raises ImportRefused."""
    if isinstance(source, bytes):
        data, shown = source, label or "source"
    else:
        path = Path(source)
        shown = label or str(path)
        try:
            data = path.read_bytes()
        except OSError as exc:
            raise ImportRefused(f"fennimar: cannot import {shown}: cannot read it ({exc.strerror})") from None
    if scanner is not None and scanner not in writers.SCANNERS:
        raise _refuse(shown, f"unknown scanner {scanner!r} (one of {', '.join(writers.SCANNERS)})")
    try:
        detected, doc = detect_format(data)
    except ImportRefused as exc:
        raise _refuse(shown, str(exc)) from None
    if format is not None:
        if format not in FORMATS:
            raise _refuse(shown, f"unknown format {format!r} (one of {', '.join(FORMATS)})")
        if format != detected:
            raise _refuse(shown, f"the file looks like a {detected} source, not {format}")

    notes: list[str] = []
    file_pattern: str | None = None
    file_nfc: bool | None = None
    file_offset: int | None = None
    if detected == "tiktoken":
        tokens = read_rank_file(data, shown)
        file_specials: list[tuple[bytes, int]] = []
    elif detected == "hf":
        tokens, file_specials, file_pattern, file_nfc, file_offset = read_hf_tokenizer(doc, shown)  # type: ignore[arg-type]
    else:
        tokens, file_specials, file_pattern, file_offset = read_tekken(doc, shown)  # type: ignore[arg-type]
        file_nfc = False

    # The scanner: from the source's own pattern when it has one; the caller's
    # scanner or pattern may confirm it but never replace it.
    chosen: str | None = None
    if file_pattern is not None:
        chosen = scanner_for_pattern(file_pattern)
        if chosen is None:
            raise _refuse(
                shown,
                f"unknown pre-tokenization pattern {file_pattern!r}; "
                f"only the rules of the scanners {', '.join(writers.SCANNERS)} can be encoded exactly",
            )
        if pattern is not None and pattern != file_pattern:
            raise _refuse(shown, "the pattern given differs from the source's own pattern")
    elif pattern is not None:
        chosen = scanner_for_pattern(pattern)
        if chosen is None:
            raise _refuse(shown, f"unknown pre-tokenization pattern {pattern!r}")
    if scanner is not None:
        if chosen is not None and chosen != scanner:
            raise _refuse(shown, f"the source's pattern is the {chosen} scanner's rule, not {scanner}'s")
        chosen = scanner
    if chosen is None:
        raise _refuse(
            shown,
            "a rank file carries no pre-tokenization rule: give the scanner "
            f"({', '.join(writers.SCANNERS)}) or the pattern",
        )

    if file_nfc is not None and nfc is not None and bool(nfc) != file_nfc:
        raise _refuse(shown, f"the source says nfc={int(file_nfc)}, not nfc={int(bool(nfc))}")
    use_nfc = file_nfc if file_nfc is not None else bool(nfc)

    if file_offset is not None and id_offset is not None and id_offset != file_offset:
        raise _refuse(shown, f"the source's base ids start at {file_offset}, not at {id_offset}")
    offset = file_offset if file_offset is not None else (id_offset or 0)

    specials = _normalize_specials(special_tokens, shown) if special_tokens is not None else file_specials
    result = ImportedVocabulary(tokens, specials, chosen, use_nfc, offset, detected, notes)
    check_vocabulary(result, shown)
    return result


# ---------------------------------------------------------------- writing


_SAFE_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.+-]{0,99}")


def check_name(name: str) -> None:
    """Refuses names that are built in or unsafe as a file name."""
    if not isinstance(name, str) or not _SAFE_NAME.fullmatch(name):
        raise ImportRefused(
            f"fennimar: bad encoding name {name!r}: use 1 to 100 letters, digits, '_', '-', '.' or '+', "
            "not starting with '.', '-' or '+'"
        )
    if name in BUILTIN_NAMES:
        raise ImportRefused(f"fennimar: {name!r} is a built-in encoding; choose another name")


def write_encoding_files(
    v: ImportedVocabulary,
    directory: Path,
    vocab_file: str,
    special_file: str | None,
    definition_file: str | None,
    comment: str | None = None,
) -> None:
    """Writes the files of `v` all at once (see writers.staged_files)."""
    vocab_bytes = writers.encode_vocab(v.tokens)
    special_bytes = writers.encode_special(v.specials) if special_file else None
    definition = writers.encode_definition(v.scanner, v.nfc, v.id_offset, comment) if definition_file else None
    with writers.staged_files(directory) as stage:
        stage.add(vocab_file, vocab_bytes)
        if special_file:
            stage.add(special_file, special_bytes)  # type: ignore[arg-type]
        # Last, because the definition file is what makes the encoding exist.
        if definition_file:
            stage.add(definition_file, definition)  # type: ignore[arg-type]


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
    comment = f"{name}: imported from {Path(source).name} ({v.source_format})"
    write_encoding_files(v, directory, f"{name}.vocab", f"{name}.special", f"{name}.enc", comment)
    _forget_cached(name, directory)
    write_compiled_file(name, directory)
    return v


def write_compiled_file(name: str, directory: Path) -> None:
    """Opening an encoding writes its compiled file, so the first process to
    use it loads in milliseconds. Only a speed-up: a problem shows again, with
    its message, when the encoding is opened."""
    from _fennimar import Tokenizer

    try:
        Tokenizer(name, str(directory))
    except (RuntimeError, ValueError):
        pass


def _forget_cached(name: str, directory: Path) -> None:
    # A replaced encoding must not be served from the registry's cache.
    try:
        from . import registry
    except ImportError:  # the extension module is not built (import from a bare checkout)
        return
    with registry._lock:
        registry._cache.pop((name, str(directory)), None)


# ---------------------------------------------------------------- command line


def _parse_special(text: str) -> tuple[str, int]:
    token, sep, number = text.rpartition("=")
    if not sep or not token or not number.isdigit():
        raise argparse.ArgumentTypeError(f"expected TEXT=ID, got {text!r}")
    return token, int(number)


def configure_parser(p: argparse.ArgumentParser) -> None:
    p.add_argument("source", help="rank file (.tiktoken), tokenizer.json or tekken json")
    p.add_argument("name", help="name of the new encoding")
    p.add_argument("--scanner", choices=writers.SCANNERS, help="pre-tokenization scanner (needed for rank files)")
    p.add_argument("--pattern", help="the source's pre-tokenization regex, to choose the scanner from")
    p.add_argument("--special", action="append", type=_parse_special, metavar="TEXT=ID",
                   help="a special token and its absolute id (repeatable; replaces the source's list)")
    p.add_argument("--specials-json", metavar="FILE", help='special tokens as a JSON object {"text": id, ...}')
    p.add_argument("--id-offset", type=int, help="id of rank 0 (rank files)")
    p.add_argument("--nfc", action=argparse.BooleanOptionalAction, default=None, help="normalize to NFC (rank files)")
    p.add_argument("--format", choices=FORMATS, help="source format (default: detected)")
    p.add_argument("--data-dir", help="data directory (default: the per-user one)")
    p.add_argument("--overwrite", action="store_true", help="replace an existing encoding of that name")
    p.set_defaults(func=_cmd_import)


def _cmd_import(args: argparse.Namespace) -> int:
    specials: object = None
    if args.specials_json:
        with open(args.specials_json, encoding="utf-8") as f:
            specials = json.load(f)
        if not isinstance(specials, dict):
            print(f"fennimar: {args.specials_json} must hold a JSON object of text: id", file=sys.stderr)
            return 2
    if args.special:
        specials = list(dict(specials or {}).items()) + list(args.special)  # type: ignore[call-overload]
    try:
        v = import_tokenizer(
            args.source, args.name, data_dir=args.data_dir, scanner=args.scanner, pattern=args.pattern,
            special_tokens=specials, id_offset=args.id_offset, nfc=args.nfc, overwrite=args.overwrite,
            format=args.format,
        )
    except ImportRefused as exc:
        print(exc, file=sys.stderr)
        return 1
    directory = Path(args.data_dir) if args.data_dir else default_data_dir()
    print(
        f"imported {args.name} into {directory}: {len(v.tokens)} tokens, {len(v.specials)} special tokens, "
        f"scanner {v.scanner}, nfc {int(v.nfc)}, id_offset {v.id_offset}, n_vocab {v.n_vocab}"
    )
    return 0


def add_import_command(subparsers: argparse._SubParsersAction) -> None:
    p = subparsers.add_parser("import", help="import a tokenizer file as a new encoding")
    configure_parser(p)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="import_tokenizer", description="Import a byte-level BPE tokenizer as a fennimar encoding.")
    configure_parser(parser)
    args = parser.parse_args(argv)
    return args.func(args)
