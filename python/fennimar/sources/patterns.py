"""The pre-tokenization patterns each scanner reproduces exactly.

The encoder gives exactly the reference ids only when the source's splitting
rule is one of the hand-written scanners, so the scanner is chosen by exact
comparison of the source's pattern with the spellings in `KNOWN_PATTERNS`;
any other pattern is refused rather than approximated.
"""

from __future__ import annotations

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
    # Case-sensitive contractions, no line-break rules; the second spelling
    # folds the apostrophe out of the group, as the first's suffixes share it.
    "gpt2": (
        r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+",
        r"'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+",
    ),
}

_SCANNER_OF_PATTERN = {p: s for s, spellings in KNOWN_PATTERNS.items() for p in spellings}


def scanner_for_pattern(pattern: str) -> str | None:
    """The scanner whose rule `pattern` spells exactly, or None."""
    return _SCANNER_OF_PATTERN.get(pattern)
