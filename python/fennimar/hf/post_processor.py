"""The post-processor of tokenizer.json: which special ids `add_special_tokens`
puts around one text or a pair.

A template is a list of items, each a run of fixed special ids or the slot of
sequence A or B, with the token type id of each item. "ByteLevel" adds
nothing; "TemplateProcessing" is the template the file spells out; a
"Sequence" of them is the TemplateProcessing inside it (ByteLevel's offset
trimming does not change ids).
"""

from __future__ import annotations

import json
from dataclasses import dataclass

from .files import HFLoadError

# An item: ("A" or "B", type_id) for a sequence slot, (tuple of ids, type_id) for specials.
Item = tuple[object, int]


@dataclass(frozen=True)
class Template:
    single: tuple[Item, ...]
    pair: tuple[Item, ...]

    def added(self, is_pair: bool) -> int:
        """How many special ids the template adds (what truncation must leave room for)."""
        items = self.pair if is_pair else self.single
        return sum(len(what) for what, _ in items if not isinstance(what, str))


NO_SPECIALS = Template((("A", 0),), (("A", 0), ("B", 1)))


def _items(template: object, specials: dict, where: str) -> tuple[Item, ...]:
    if not isinstance(template, list):
        raise HFLoadError(f"fennimar: post-processor {where} template is {json.dumps(template)[:80]}, not a list")
    out: list[Item] = []
    for item in template:
        if "Sequence" in item:
            out.append((item["Sequence"]["id"], int(item["Sequence"].get("type_id", 0))))
        elif "SpecialToken" in item:
            name = item["SpecialToken"]["id"]
            entry = specials.get(name)
            if entry is None:
                raise HFLoadError(f"fennimar: post-processor names the special token {name!r} but does not define it")
            out.append((tuple(int(i) for i in entry["ids"]), int(item["SpecialToken"].get("type_id", 0))))
        else:
            raise HFLoadError(f"fennimar: unknown post-processor template item {json.dumps(item)[:80]}")
    return tuple(out)


def read_template(processor: object) -> Template:
    if processor is None:
        return NO_SPECIALS
    if not isinstance(processor, dict):
        raise HFLoadError(f"fennimar: post-processor {json.dumps(processor)[:80]} is not an object")
    kind = processor.get("type")
    if kind == "ByteLevel":
        return NO_SPECIALS
    if kind == "Sequence":
        inner = [p for p in processor.get("processors") or [] if isinstance(p, dict) and p.get("type") != "ByteLevel"]
        if not inner:
            return NO_SPECIALS
        if len(inner) == 1:
            return read_template(inner[0])
    if kind == "TemplateProcessing":
        specials = processor.get("special_tokens") or {}
        return Template(_items(processor.get("single"), specials, "single"), _items(processor.get("pair"), specials, "pair"))
    raise HFLoadError(f"fennimar: post-processor {json.dumps(processor)[:120]} is not supported (only ByteLevel and TemplateProcessing)")
