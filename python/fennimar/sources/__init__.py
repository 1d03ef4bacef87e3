"""Reading tokenizer files: one reader per format, and `load_source`, which
detects the format, chooses the scanner and checks the result.

- rank_file.py: lines "base64-token rank" (the ".tiktoken" format);
- tokenizer_json.py: a Hugging Face tokenizer.json with a byte-level BPE model;
- tekken.py: a Mistral tekken json;
- patterns.py: which scanner a pre-tokenization pattern is; merges.py: the
  merge-list check; checks.py: the rules every vocabulary keeps.

Nothing here writes a file; importer.py and fetch.py write what was read.
"""

from __future__ import annotations

import json
import os
from pathlib import Path

from .. import catalog
from .checks import check_vocabulary, normalize_specials
from .common import MAX_SOURCE_BYTES, ImportedVocabulary, ImportRefused, refuse
from .patterns import scanner_for_pattern
from .rank_file import read_rank_file
from .tekken import read_tekken
from .tokenizer_json import read_hf_tokenizer

__all__ = ["FORMATS", "ImportRefused", "ImportedVocabulary", "detect_format", "load_source", "refuse"]

FORMATS = ("tiktoken", "hf", "tekken")


def detect_format(data: bytes) -> tuple[str, dict | None]:
    """The source format of a file's bytes, and its parsed JSON document if it is one."""
    if data.lstrip()[:1] == b"{":
        try:
            doc = json.loads(data)
        except (json.JSONDecodeError, UnicodeDecodeError) as exc:
            raise ImportRefused(f"not valid JSON ({exc})") from None
        except RecursionError:
            raise ImportRefused("JSON nested too deeply to be a tokenizer file") from None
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
            with open(path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                if size > MAX_SOURCE_BYTES:
                    raise refuse(shown, f"{size} bytes is larger than any tokenizer file the formats allow")
                data = f.read()
        except OSError as exc:
            raise ImportRefused(f"fennimar: cannot import {shown}: cannot read it ({exc.strerror})") from None
    if scanner is not None and scanner not in catalog.SCANNERS:
        raise refuse(shown, f"unknown scanner {scanner!r} (one of {', '.join(catalog.SCANNERS)})")
    try:
        detected, doc = detect_format(data)
    except ImportRefused as exc:
        raise refuse(shown, str(exc)) from None
    if format is not None:
        if format not in FORMATS:
            raise refuse(shown, f"unknown format {format!r} (one of {', '.join(FORMATS)})")
        if format != detected:
            raise refuse(shown, f"the file looks like a {detected} source, not {format}")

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
            raise refuse(
                shown,
                f"unknown pre-tokenization pattern {file_pattern!r}; "
                f"only the rules of the scanners {', '.join(catalog.SCANNERS)} can be encoded exactly",
            )
        if pattern is not None and pattern != file_pattern:
            raise refuse(shown, "the pattern given differs from the source's own pattern")
    elif pattern is not None:
        chosen = scanner_for_pattern(pattern)
        if chosen is None:
            raise refuse(shown, f"unknown pre-tokenization pattern {pattern!r}")
    if scanner is not None:
        if chosen is not None and chosen != scanner:
            raise refuse(shown, f"the source's pattern is the {chosen} scanner's rule, not {scanner}'s")
        chosen = scanner
    if chosen is None:
        raise refuse(
            shown,
            "a rank file carries no pre-tokenization rule: give the scanner "
            f"({', '.join(catalog.SCANNERS)}) or the pattern",
        )

    if file_nfc is not None and nfc is not None and bool(nfc) != file_nfc:
        raise refuse(shown, f"the source says nfc={int(file_nfc)}, not nfc={int(bool(nfc))}")
    use_nfc = file_nfc if file_nfc is not None else bool(nfc)

    if file_offset is not None and id_offset is not None and id_offset != file_offset:
        raise refuse(shown, f"the source's base ids start at {file_offset}, not at {id_offset}")
    offset = file_offset if file_offset is not None else (id_offset or 0)

    specials = normalize_specials(special_tokens, shown) if special_tokens is not None else file_specials
    result = ImportedVocabulary(tokens, specials, chosen, use_nfc, offset, detected, notes)
    check_vocabulary(result, shown)
    return result
