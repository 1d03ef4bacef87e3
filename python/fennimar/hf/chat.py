"""apply_chat_template: fennimar's native renderers for the templates they
reproduce, jinja2 as transformers renders it for any other.

A template is recognised by the sha256 of its text (stripped): the published
templates the native renderers are checked against (Qwen3's, Qwen2.5's and
Llama 3.1's, as trl carries them, and training variants of the same text). Those conversations are rendered and
encoded in C++ (`encode_chat`), where message text never becomes a control
token; every other template is rendered by jinja2 with the environment and
variables transformers documents (messages, tools, documents,
add_generation_prompt, the special tokens, the caller's keywords) and the
text encoded as the tokenizer call does, without adding special tokens.
"""

from __future__ import annotations

import hashlib
import json
from datetime import datetime

NATIVE_TEMPLATES = {
    "a55ee1b1660128b7098723e0abcd92caa0788061051c62d51cbe87d9cf1974d8": "qwen3",
    "55b2f4a26ac9ee719330a61a0c39d9e538b0e9322212f048326318cff4f8674a": "qwen2.5",
    "93c0e9aa3629bbd77e68dbc0f5621f6e6b23aa8d74b932595cdb8d64684526d7": "llama3",
    # Training variants (trl's *_training.jinja) that render the same text, with
    # {% generation %} spans the native mask equals. (Qwen3's training variant
    # keeps a think block in every assistant turn, so it is not Qwen3's text.)
    "bda6731433df2e62794914e9b88a1a0c76ae24439c91f33a1278d3c42d8ab405": "qwen2.5",
    "98ff2f9af599b8c7e3f367745d769ae4ab96dbb3fbad749a3fd1c81e1df6274d": "llama3",
}
# The keywords each native format reads (anything else goes to jinja2).
NATIVE_OPTIONS = {"qwen3": {"enable_thinking"}, "qwen2.5": set(), "llama3": {"date_string", "tools_in_user_message"}}


def native_format(template: str) -> str | None:
    return NATIVE_TEMPLATES.get(hashlib.sha256(template.strip().encode("utf-8")).hexdigest())


def _pick_template(tok, chat_template, tools) -> str:
    template = chat_template if chat_template is not None else tok.chat_template
    if isinstance(template, list):  # named templates: [{"name": ..., "template": ...}]
        template = {t["name"]: t["template"] for t in template}
    if isinstance(template, dict):
        name = chat_template if isinstance(chat_template, str) and chat_template in template else (
            "tool_use" if tools and "tool_use" in template else "default")
        template = template.get(name)
    if not isinstance(template, str):
        raise ValueError("fennimar: this tokenizer has no chat template; pass chat_template=")
    return template


# Where a {% generation %} block's output starts and ends in the rendered text:
# private-use characters no template writes, removed once the spans are read.
_GEN_START, _GEN_END = "\ue000\ue001gen\ue001", "\ue000\ue002gen\ue002"


def _generation_extension():
    from jinja2 import nodes
    from jinja2.ext import Extension

    class Generation(Extension):
        """transformers' {% generation %} ... {% endgeneration %}: the assistant's tokens."""

        tags = {"generation"}

        def parse(self, parser):
            lineno = next(parser.stream).lineno
            body = parser.parse_statements(["name:endgeneration"], drop_needle=True)
            return nodes.CallBlock(self.call_method("_mark", []), [], [], body).set_lineno(lineno)

        def _mark(self, caller):
            return _GEN_START + caller() + _GEN_END

    return Generation


def split_generation_spans(marked: str) -> tuple[str, list[tuple[int, int]]]:
    """The text without the markers, and the [start, end) spans they enclosed."""
    text: list[str] = []
    spans: list[tuple[int, int]] = []
    at = 0
    pos = 0
    while True:
        start = marked.find(_GEN_START, pos)
        if start < 0:
            text.append(marked[pos:])
            return "".join(text), spans
        end = marked.find(_GEN_END, start)
        text.append(marked[pos:start])
        at += start - pos
        inner = marked[start + len(_GEN_START) : end]
        text.append(inner)
        spans.append((at, at + len(inner)))
        at += len(inner)
        pos = end + len(_GEN_END)


def span_mask(offsets: list[int], n_chars: int, spans: list[tuple[int, int]]) -> list[int]:
    """1 for each token whose characters meet a span (a token inside a character holds that character)."""
    ends = offsets[1:] + [n_chars]
    mask = []
    for start, end in zip(offsets, ends):
        end = max(end, start + 1)
        mask.append(int(any(start < b and a < end for a, b in spans)))
    return mask


def _environment():
    try:
        import jinja2
        from jinja2.ext import loopcontrols
        from jinja2.sandbox import ImmutableSandboxedEnvironment
    except ModuleNotFoundError:
        raise ModuleNotFoundError(
            "fennimar: this chat template is not one fennimar renders natively, and rendering it needs jinja2: "
            "pip install jinja2") from None

    def raise_exception(message):
        raise jinja2.exceptions.TemplateError(message)

    def tojson(value, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
        return json.dumps(value, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)

    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True,
                                        extensions=[loopcontrols, _generation_extension()])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = lambda fmt: datetime.now().strftime(fmt)
    return env


def _render_with_spans(tok, template: str, messages, tools, documents, add_generation_prompt, kwargs):
    marked = _environment().from_string(template).render(
        messages=messages, tools=tools, documents=documents, add_generation_prompt=add_generation_prompt,
        **tok.special_tokens_map, **kwargs,
    )
    return split_generation_spans(marked)


def _render(tok, template: str, messages, tools, documents, add_generation_prompt, continue_final_message, kwargs) -> str:
    text, _ = _render_with_spans(tok, template, messages, tools, documents, add_generation_prompt, kwargs)
    if continue_final_message:
        final = messages[-1].get("content")
        if not isinstance(final, str) or final.strip() not in text:
            raise ValueError("fennimar: continue_final_message needs the final message's text in the rendered template")
        text = text[: text.rindex(final.strip()) + len(final.strip())]
    return text


def apply_chat_template(tok, conversation, *, tools, documents, chat_template, add_generation_prompt,
                        continue_final_message, tokenize, padding, truncation, max_length, return_tensors,
                        return_dict, return_assistant_tokens_mask, tokenizer_kwargs, **kwargs):
    if continue_final_message and add_generation_prompt:
        raise ValueError("fennimar: continue_final_message and add_generation_prompt cannot both be set")
    batched = bool(conversation) and isinstance(conversation[0], (list, tuple))
    conversations = [list(c) for c in conversation] if batched else [list(conversation)]
    template = _pick_template(tok, chat_template, tools)
    fmt = native_format(template)
    native = (fmt is not None and not continue_final_message and not documents
              and set(kwargs) <= NATIVE_OPTIONS[fmt])

    if not tokenize:
        if native:
            texts = [tok.encoding.render_chat(c, format=fmt, tools=tools, add_generation_prompt=add_generation_prompt,
                                              **kwargs) for c in conversations]
        else:
            texts = [_render(tok, template, c, tools, documents, add_generation_prompt, continue_final_message, kwargs)
                     for c in conversations]
        return texts if batched else texts[0]

    masks = None
    if native:
        # One call for the whole batch: the conversations are rendered and
        # encoded on the worker threads, without the interpreter lock.
        encoded = tok.encoding.encode_chat_batch(
            conversations, threads=tok.threads, format=fmt, tools=tools, add_generation_prompt=add_generation_prompt,
            mask=return_assistant_tokens_mask, **kwargs)
        flat, offsets = encoded[0].tolist(), encoded[1].tolist()
        texts_or_ids = [flat[a:b] for a, b in zip(offsets, offsets[1:])]
        if return_assistant_tokens_mask:
            flat_mask = encoded[2].tolist()
            masks = [flat_mask[a:b] for a, b in zip(offsets, offsets[1:])]
    elif return_assistant_tokens_mask:
        if continue_final_message:
            raise NotImplementedError("fennimar: return_assistant_tokens_mask with continue_final_message")
        texts_or_ids, masks = [], []
        for c in conversations:
            text, spans = _render_with_spans(tok, template, c, tools, documents, add_generation_prompt, kwargs)
            ids, offsets = tok.encoding.encode_with_offsets(
                text, allowed_special=() if tok.split_special_tokens else "all", disallowed_special=())
            texts_or_ids.append(list(ids))
            masks.append(span_mask(list(offsets), len(text), spans))
    else:
        texts = [_render(tok, template, c, tools, documents, add_generation_prompt, continue_final_message, kwargs)
                 for c in conversations]
        out = tok(texts, add_special_tokens=False, **(tokenizer_kwargs or {}))
        texts_or_ids = out["input_ids"]
    if not return_dict and not (padding or return_tensors):
        return texts_or_ids if batched else texts_or_ids[0]
    import numpy as np

    from . import call
    from .batch_encoding import batch_encoding

    opts = call.CallOptions(tok, add_special_tokens=False, padding=padding, truncation=truncation,
                            max_length=max_length, return_tensors=return_tensors)
    rows = [[(np.asarray(_cut(i, opts), dtype=np.int64), 0)] for i in texts_or_ids]
    data = call.assemble(rows, opts, tok.pad_token_id, batched or return_tensors is not None)
    if masks is not None:
        masks = [_cut(m, opts) for m in masks]
        data["assistant_masks"] = masks if batched else masks[0]
    out = batch_encoding(data)
    return out if return_dict else out["input_ids"]


def _cut(ids: list[int], opts) -> list[int]:
    """The ids kept by truncation (the rendered conversation is one sequence, with no template ids)."""
    if not (opts.truncation and opts.max_length) or len(ids) <= opts.max_length:
        return list(ids)
    return list(ids[-opts.max_length:]) if opts.trunc_left else list(ids[: opts.max_length])
