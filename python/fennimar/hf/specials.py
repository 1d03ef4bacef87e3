"""The named special tokens (bos, eos, unk, pad, ...) and the extra ones, as
tokenizer_config.json and special_tokens_map.json give them."""

from __future__ import annotations

SPECIAL_ATTRIBUTES = ("bos_token", "eos_token", "unk_token", "sep_token", "pad_token", "cls_token", "mask_token")

# The classes that take tokenizer.json as it is. A model's own class (Qwen2Tokenizer,
# ...) rebuilds its added tokens and marks as special only its named and extra
# special tokens, whatever tokenizer.json says of the others.
GENERIC_CLASSES = (None, "PreTrainedTokenizerFast", "TokenizersBackend")


def token_text(value: object) -> str | None:
    """A special token's text from its config form: a str, or an AddedToken dict."""
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, dict) and isinstance(value.get("content"), str):
        return value["content"]
    return str(value)


def named_specials(config: dict) -> dict[str, str]:
    """{attribute: text} of the named special tokens the config sets."""
    out = {}
    for attr in SPECIAL_ATTRIBUTES:
        text = token_text(config.get(attr))
        if text is not None:
            out[attr] = text
    return out


def extra_specials(config: dict) -> list[str]:
    extras = config.get("extra_special_tokens")
    if extras is None:
        extras = config.get("additional_special_tokens")
    if isinstance(extras, dict):
        extras = list(extras.values())
    return [t for t in (token_text(e) for e in extras or []) if t is not None]


def all_special_tokens(named: dict[str, str], extras: list[str]) -> list[str]:
    """The named ones in attribute order, then the extras, each once."""
    out: list[str] = []
    for attr in SPECIAL_ATTRIBUTES:
        if attr in named and named[attr] not in out:
            out.append(named[attr])
    for text in extras:
        if text not in out:
            out.append(text)
    return out
