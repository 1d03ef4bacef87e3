"""Ids back to text and to token strings, as transformers' fast tokenizer gives them.

A token string is the byte-level spelling of its bytes (one character per
byte, "Ġ" for a space), an added token's string is its content, which decodes
to itself even where its characters are byte-level ones. Decoding
turns the ids' bytes into text with each invalid UTF-8 sequence replaced by
U+FFFD, as the byte-level decoder does, and ids the tokenizer does not know
are left out.
"""

from __future__ import annotations

from ..sources.tokenizer_json import byte_level_alphabet

BYTE_TO_CHAR = [""] * 256
for _char, _byte in byte_level_alphabet().items():
    BYTE_TO_CHAR[_byte] = _char
CHAR_TO_BYTE = {c: b for b, c in enumerate(BYTE_TO_CHAR)}

# transformers' clean_up_tokenization: spaces a word-piece detokenizer would
# leave before punctuation and English contractions.
_CLEANUPS = (
    (" .", "."), (" ?", "?"), (" !", "!"), (" ,", ","), (" ' ", "'"),
    (" n't", "n't"), (" 'm", "'m"), (" 's", "'s"), (" 've", "'ve"), (" 're", "'re"),
)


def clean_up_tokenization(text: str) -> str:
    for old, new in _CLEANUPS:
        text = text.replace(old, new)
    return text


def token_string(token_bytes: bytes) -> str:
    return "".join([BYTE_TO_CHAR[b] for b in token_bytes])


def string_bytes(token: str) -> bytes:
    """The bytes a byte-level token string stands for; a character outside the
    alphabet stands for its own UTF-8."""
    out = bytearray()
    for ch in token:
        b = CHAR_TO_BYTE.get(ch)
        if b is None:
            out += ch.encode("utf-8", "surrogatepass")
        else:
            out.append(b)
    return bytes(out)


def as_id_list(ids: object) -> list[int]:
    """A list of Python ints from an int, a list, a numpy array or a torch tensor."""
    if hasattr(ids, "tolist"):
        ids = ids.tolist()
    if isinstance(ids, int):
        return [ids]
    out = list(ids)
    if out and isinstance(out[0], list):
        raise TypeError("fennimar: decode takes one sequence of ids; use batch_decode for several")
    for i in out:
        if i < 0:
            # As the fast tokenizer refuses it (a Rust u32 conversion).
            raise OverflowError("out of range integral type conversion attempted")
    return out


def decode_ids(tok, ids: list[int], skip_special_tokens: bool) -> str:
    """The text of `ids`: runs of vocabulary ids as fennimar decodes them, added tokens as their content."""
    enc = tok.encoding
    added = tok._added_by_id
    skipped = tok._skipped_when_special
    base_lo, base_hi = tok._base_range
    parts: list[bytes] = []
    run: list[int] = []
    for i in ids:
        if base_lo <= i < base_hi and i not in added:
            run.append(i)
            continue
        if run:
            parts.append(enc.decode_bytes(run))
            run = []
        token = added.get(i)
        if token is None or (skip_special_tokens and i in skipped):
            continue
        parts.append(token.content.encode("utf-8", "surrogatepass"))
    if run:
        parts.append(enc.decode_bytes(run))
    return b"".join(parts).decode("utf-8", "replace")
