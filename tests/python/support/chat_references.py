"""The chat tests' references: the published chat templates that the trl
package carries, rendered with jinja2 the way transformers' apply_chat_template
renders them, then encoded with every special token allowed; and the
assistant masks their training variants' {% generation %} spans give.

trl is installed without its dependencies and never imported: its template
files are read from the installed package's directory.
"""

from __future__ import annotations

import importlib.util
import json
from datetime import datetime
from functools import lru_cache
from pathlib import Path

import jinja2
from jinja2 import nodes
from jinja2.ext import Extension
from jinja2.sandbox import ImmutableSandboxedEnvironment


def trl_templates_dir() -> Path:
    """trl/chat_templates of the installed trl package, found without importing it."""
    found = importlib.util.find_spec("trl")
    if found is None or not found.submodule_search_locations:
        raise LookupError("trl is not installed (make setup installs it with --no-deps)")
    return Path(next(iter(found.submodule_search_locations))) / "chat_templates"


class _GenerationSpans(Extension):
    """The {% generation %} block of transformers' training templates: records
    where in the rendered text each block's output starts and ends."""

    tags = {"generation"}

    def __init__(self, environment):
        super().__init__(environment)
        self.blocks: list[str] | None = None
        self.spans: list[tuple[int, int]] | None = None

    def parse(self, parser):
        lineno = next(parser.stream).lineno
        body = parser.parse_statements(["name:endgeneration"], drop_needle=True)
        return nodes.CallBlock(self.call_method("_generation", []), [], [], body).set_lineno(lineno)

    def _generation(self, caller):
        rendered = caller()
        if self.blocks is not None:
            start = len("".join(self.blocks))
            self.spans.append((start, start + len(rendered)))
        return rendered


def _tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    # transformers' filter: json.dumps, not jinja2's HTML-safe tojson.
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


def _raise_exception(message):
    raise jinja2.exceptions.TemplateError(message)


def _environment(today: str | None) -> ImmutableSandboxedEnvironment:
    env = ImmutableSandboxedEnvironment(
        trim_blocks=True, lstrip_blocks=True, extensions=[_GenerationSpans, jinja2.ext.loopcontrols]
    )
    env.filters["tojson"] = _tojson
    env.globals["raise_exception"] = _raise_exception
    # A fixed "now", so that templates that date themselves render the same every day.
    env.globals["strftime_now"] = lambda fmt: datetime.strptime(today, "%d %b %Y").strftime(fmt) if today else ""
    return env


@lru_cache(maxsize=None)
def _template(name: str, today: str | None):
    env = _environment(today)
    source = (trl_templates_dir() / f"{name}.jinja").read_text(encoding="utf-8")
    return env, env.from_string(source)


# The special tokens transformers passes every template (only llama3's use one).
SPECIAL_TOKEN_VARIABLES = {
    "llama3": {"bos_token": "<|begin_of_text|>", "eos_token": "<|eot_id|>"},
    "qwen": {"bos_token": None, "eos_token": "<|im_end|>"},
}


def render_template(name: str, messages, *, tools=None, add_generation_prompt=False, today=None, **options):
    """(text, generation spans as (start, end) character positions) of the
    trl template `name` ("qwen3", "llama3_1_training", ...)."""
    env, template = _template(name, today)
    variables = SPECIAL_TOKEN_VARIABLES["llama3" if name.startswith("llama3") else "qwen"]
    tracker = next(e for e in env.extensions.values() if isinstance(e, _GenerationSpans))
    tracker.blocks, tracker.spans = [], []
    try:
        for block in template.generate(
            messages=messages, tools=tools, add_generation_prompt=add_generation_prompt, **variables, **options
        ):
            tracker.blocks.append(block)
        return "".join(tracker.blocks), tracker.spans
    finally:
        tracker.blocks, tracker.spans = None, None


def mask_of_spans(enc, text: str, spans) -> list[int]:
    """Per token of enc.encode(text, allowed_special="all"): 1 when its
    characters overlap a generation span (transformers marks every token from
    the one holding a span's first character to the one holding its last)."""
    ids, starts = enc.encode_with_offsets(text, allowed_special="all")
    ends = starts[1:] + [len(text)]
    return [
        1 if any(s < max(e, b + 1) and b < t for s, t in spans) else 0 for b, e in zip(starts, ends)
    ]
