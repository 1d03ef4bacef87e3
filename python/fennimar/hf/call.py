"""Calling the tokenizer on texts: special tokens, truncation, padding and the
arrays the frameworks take, as transformers' fast tokenizer gives them.

The texts go to fennimar's encode_batch in one call (the ids of all texts in
one flat array); everything after that touches each row once, through numpy
slices, so the call costs little more than the encoding.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from .post_processor import Template

# transformers' stand-in for "no limit" (model_max_length when the files give none).
VERY_LARGE_INTEGER = int(1e30)

_PADDING = {False: None, None: None, "do_not_pad": None, True: "longest", "longest": "longest", "max_length": "max_length"}
_TRUNCATION = {
    False: None, None: None, "do_not_truncate": None,
    True: "longest_first", "longest_first": "longest_first", "only_first": "only_first", "only_second": "only_second",
}
_TOO_SHORT = "Truncation error: Sequence to truncate too short to respect the provided max_length"
NO_PAD_TOKEN = (
    "Asking to pad but the tokenizer does not have a padding token. Please select a token to use as `pad_token` "
    "`(tokenizer.pad_token = tokenizer.eos_token e.g.)` or add a new pad token via "
    "`tokenizer.add_special_tokens({'pad_token': '[PAD]'})`."
)


def strategy(value: object, table: dict, what: str) -> str | None:
    key = getattr(value, "value", value)  # transformers' PaddingStrategy / TruncationStrategy enums
    try:
        return table[key]
    except (KeyError, TypeError):
        raise ValueError(f"fennimar: unknown {what} {value!r} (one of {', '.join(map(repr, table))})") from None


def truncated_lengths(n1: int, n2: int | None, target: int, how: str, side_left: bool = False) -> tuple[int, int | None]:
    """How many ids of each sequence stay when at most `target` may (the template's ids not counted).

    longest_first takes from the longer sequence one id at a time, the second
    one counting as the longer on a tie: the shorter keeps all its ids or half
    the room, whichever is less, and the longer gets the rest.
    """
    if target == 0:
        # No room at all empties every sequence, whatever the strategy.
        return 0, None if n2 is None else 0
    if n2 is None:
        if n1 <= target:
            return n1, None
        if how == "only_second":
            raise ValueError("Truncation error: Second sequence not provided")
        return target, None
    if n1 + n2 <= target:
        return n1, n2
    # only_first and only_second leave at least one id of the sequence they cut.
    if how == "only_first":
        if target - n2 <= 0:
            raise ValueError(_TOO_SHORT)
        return target - n2, n2
    if how == "only_second":
        if target - n1 <= 0:
            raise ValueError(_TOO_SHORT)
        return n1, target - n1
    if n1 > n2:
        k2 = min(n2, target // 2)
        return target - k2, k2
    k1 = min(n1, target // 2)
    return k1, target - k1


def _cut(ids: np.ndarray, keep: int, left: bool) -> np.ndarray:
    if keep >= len(ids):
        return ids
    return ids[len(ids) - keep :] if left else ids[:keep]


def _split(flat: np.ndarray, offsets: np.ndarray) -> list[np.ndarray]:
    return [flat[offsets[i] : offsets[i + 1]] for i in range(len(offsets) - 1)]


class CallOptions:
    """The keyword arguments of one call, resolved against the tokenizer's defaults."""

    __slots__ = ("add_special", "padding", "truncation", "max_length", "multiple", "tensors", "mask", "types",
                 "pad_left", "trunc_left")

    def __init__(self, tok, *, add_special_tokens=True, padding=False, truncation=None, max_length=None,
                 pad_to_multiple_of=None, return_tensors=None, return_attention_mask=None,
                 return_token_type_ids=None, padding_side=None):
        self.add_special = bool(add_special_tokens)
        self.padding = strategy(padding, _PADDING, "padding")
        self.truncation = strategy(truncation, _TRUNCATION, "truncation")
        if not max_length and (self.truncation or self.padding == "max_length"):
            max_length = tok.model_max_length
        self.max_length = max_length or None
        self.multiple = pad_to_multiple_of
        if return_tensors not in (None, "np", "pt"):
            raise ValueError(f"fennimar: return_tensors must be None, 'np' or 'pt', not {return_tensors!r}")
        self.tensors = return_tensors
        names = tok.model_input_names
        self.mask = "attention_mask" in names if return_attention_mask is None else bool(return_attention_mask)
        self.types = "token_type_ids" in names if return_token_type_ids is None else bool(return_token_type_ids)
        self.pad_left = (padding_side or tok.padding_side) == "left"
        self.trunc_left = tok.truncation_side == "left"
        if self.padding and tok.pad_token_id is None:
            raise ValueError(NO_PAD_TOKEN)


def build_rows(
    firsts: list[np.ndarray], seconds: list[np.ndarray] | None, template: Template, opts: CallOptions
) -> list[list[tuple[object, int]]]:
    """Each row as its parts: (ids, type id), the template's specials around the (truncated) texts."""
    is_pair = seconds is not None
    items = (template.pair if is_pair else template.single) if opts.add_special else (
        (("A", 0), ("B", 1)) if is_pair else (("A", 0),)
    )
    added = sum(len(w) for w, _ in items if not isinstance(w, str))
    # A limit below the template's own ids truncates nothing, as in transformers.
    target = opts.max_length - added if opts.truncation and opts.max_length else None
    if target is not None and target < 0:
        target = None
    rows = []
    for i, a in enumerate(firsts):
        b = seconds[i] if is_pair else None
        if target is not None:
            k1, k2 = truncated_lengths(len(a), None if b is None else len(b), target, opts.truncation)
            a = _cut(a, k1, opts.trunc_left)
            if b is not None:
                b = _cut(b, k2, opts.trunc_left)
        row = []
        for what, type_id in items:
            if what == "A":
                row.append((a, type_id))
            elif what == "B":
                row.append((b, type_id))
            else:
                row.append((what, type_id))
        rows.append(row)
    return rows


def padded_length(lengths: Sequence[int], opts: CallOptions) -> int | None:
    if opts.padding == "longest":
        width = max(lengths, default=0)
    elif opts.padding == "max_length":
        width = opts.max_length
    else:
        return None
    if opts.multiple and width % opts.multiple:
        width += opts.multiple - width % opts.multiple
    return width


def assemble(rows, opts: CallOptions, pad_id: int | None, batched: bool) -> dict:
    """The input_ids (and token_type_ids, attention_mask) of the rows: lists, or int64 arrays."""
    lengths = [sum(len(ids) for ids, _ in row) for row in rows]
    width = padded_length(lengths, opts)
    if opts.tensors is not None:
        return _as_arrays(rows, lengths, width, opts, pad_id)
    out_ids, out_types, out_mask = [], [], []
    for row, n in zip(rows, lengths):
        ids: list[int] = []
        types: list[int] = []
        for part, type_id in row:
            part = part.tolist() if isinstance(part, np.ndarray) else list(part)
            ids += part
            if opts.types:
                types += [type_id] * len(part)
        mask = [1] * n
        extra = (width - n) if width is not None and width > n else 0
        if extra:
            if opts.pad_left:
                ids, types, mask = [pad_id] * extra + ids, [0] * extra + types, [0] * extra + mask
            else:
                ids, types, mask = ids + [pad_id] * extra, types + [0] * extra, mask + [0] * extra
        out_ids.append(ids)
        out_types.append(types)
        out_mask.append(mask)
    data = {"input_ids": out_ids}
    if opts.types:
        data["token_type_ids"] = out_types
    if opts.mask:
        data["attention_mask"] = out_mask
    if not batched:
        data = {k: v[0] for k, v in data.items()}
    return data


def _as_arrays(rows, lengths, width, opts: CallOptions, pad_id: int | None) -> dict:
    if width is None:
        if len(set(lengths)) > 1:
            raise ValueError(
                "fennimar: the sequences have different lengths, so they make no array: "
                "pass padding=True (and truncation=True) with return_tensors"
            )
        width = lengths[0] if lengths else 0
    width = max([width, *lengths])
    ids = np.full((len(rows), width), pad_id if pad_id is not None else 0, dtype=np.int64)
    mask = np.zeros((len(rows), width), dtype=np.int64)
    types = np.zeros((len(rows), width), dtype=np.int64) if opts.types else None
    for r, (row, n) in enumerate(zip(rows, lengths)):
        at = width - n if opts.pad_left else 0
        mask[r, at : at + n] = 1
        for part, type_id in row:
            k = len(part)
            ids[r, at : at + k] = part
            if types is not None and type_id:
                types[r, at : at + k] = type_id
            at += k
    data = {"input_ids": ids}
    if types is not None:
        data["token_type_ids"] = types
    if opts.mask:
        data["attention_mask"] = mask
    if opts.tensors == "pt":
        try:
            import torch
        except ModuleNotFoundError:
            raise ModuleNotFoundError("fennimar: return_tensors='pt' needs torch: pip install torch") from None
        data = {k: torch.from_numpy(v) for k, v in data.items()}
    return data


def encode_parts(enc, texts: list[str], with_special: bool, threads: int = 0) -> list[np.ndarray]:
    """Each text's ids, as views into one flat array."""
    if not texts:
        return []
    flat, offsets = enc.encode_batch(texts, threads=threads, with_special=with_special)
    return _split(flat, offsets)
