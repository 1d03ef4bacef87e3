"""encode_chat against the published chat templates (trl's copies, rendered
with jinja2 as transformers renders them, then encoded with every special
token allowed): the same ids for every case of the table and for random
conversations, and the assistant masks of the training templates'
{% generation %} spans."""

from __future__ import annotations

import copy
import json
import random

import pytest

pytest.importorskip("jinja2")

import chat_references as ref  # noqa: E402
from chat_cases import CASES, random_conversation  # noqa: E402

try:
    ref.trl_templates_dir()
except LookupError as exc:  # pragma: no cover - a set-up without the test dependencies
    pytest.skip(str(exc), allow_module_level=True)

# format -> (encoding, reference template, its training variant)
FORMATS = {
    "qwen3": ("qwen3", "qwen3", "qwen3_training"),
    "qwen2.5": ("qwen3", "qwen2_5", "qwen2_5_training"),
    "llama3": ("llama3", "llama3_1", "llama3_1_training"),
}


def reference_messages(messages, fmt):
    """The messages as the templates need them for the rendering encode_chat
    gives: text parts joined, `thinking` as reasoning_content, and (for the
    templates that pass every value through tojson) arguments given as a JSON
    string decoded first, where the template would write the string itself
    quoted (see docs/chat.md)."""
    out = copy.deepcopy(messages)
    for m in out:
        if isinstance(m.get("content"), list):
            m["content"] = "".join(p if isinstance(p, str) else p["text"] for p in m["content"])
        if "thinking" in m:
            m["reasoning_content"] = m.pop("thinking")
        for c in m.get("tool_calls") or ():
            if fmt != "qwen3" and isinstance(c["function"]["arguments"], str):
                c["function"]["arguments"] = json.loads(c["function"]["arguments"])
    return out


def check(enc, fmt, messages, tools, add_generation_prompt, options=None, masks_must_compare=False):
    """Asserts encode_chat's ids equal the reference's, and its mask the
    training template's wherever that renders the same text. Returns whether
    the masks were compared."""
    options = options or {}
    _, template, training = FORMATS[fmt]
    plain = reference_messages(messages, fmt)
    text, _ = ref.render_template(template, plain, tools=tools, add_generation_prompt=add_generation_prompt, **options)
    expected = enc.encode(text, allowed_special="all")
    ids, mask = enc.encode_chat(
        messages, format=fmt, tools=tools, add_generation_prompt=add_generation_prompt, mask=True, **options
    )
    assert ids == expected, f"{fmt}: ids differ from the template's\n{text!r}"
    assert enc.render_chat(messages, format=fmt, tools=tools, add_generation_prompt=add_generation_prompt, **options) == text
    assert enc.count_chat(messages, format=fmt, tools=tools, add_generation_prompt=add_generation_prompt, **options) == len(ids)
    assert enc.encode_chat(messages, format=fmt, tools=tools, add_generation_prompt=add_generation_prompt, **options) == ids
    train_text, spans = ref.render_template(
        training, plain, tools=tools, add_generation_prompt=add_generation_prompt, **options
    )
    if train_text != text:
        assert not masks_must_compare, f"{fmt}: the training template renders other text"
        return False
    assert mask.tolist() == ref.mask_of_spans(enc, text, spans), f"{fmt}: mask differs\n{text!r}"
    return True


CASE_PARAMS = [
    pytest.param(fmt, name, id=f"{fmt}-{name}") for name, (fmts, _, _) in CASES.items() for fmt in fmts
]


@pytest.mark.parametrize("add_generation_prompt", [False, True], ids=["no_prompt", "prompt"])
@pytest.mark.parametrize("fmt,case", CASE_PARAMS)
def test_cases_match_the_templates(encodings, fmt, case, add_generation_prompt):
    _, messages, tools = CASES[case]
    enc = encodings[FORMATS[fmt][0]]
    # Qwen2.5's and Llama 3's training templates render every conversation as
    # their originals do, so their masks are always compared.
    check(enc, fmt, messages, tools, add_generation_prompt, masks_must_compare=fmt != "qwen3")


@pytest.mark.parametrize("enable_thinking", [False, True])
@pytest.mark.parametrize("case", ["reasoning_after_last_user", "reasoning_before_last_user", "multi_step_tools",
                                  "system_and_turns"])
def test_qwen3_enable_thinking(encodings, case, enable_thinking):
    _, messages, tools = CASES[case]
    check(encodings["qwen3"], "qwen3", messages, tools, True, {"enable_thinking": enable_thinking})


@pytest.mark.parametrize("options", [{"date_string": "01 Feb 2025"}, {"tools_in_user_message": False}])
@pytest.mark.parametrize("case", ["one_tool_call", "system_and_turns"])
def test_llama3_options(encodings, case, options):
    _, messages, tools = CASES[case]
    check(encodings["llama3"], "llama3", messages, tools, True, options, masks_must_compare=True)


def test_llama3_2_template_with_its_date(encodings):
    # The 3.2 template dates itself with strftime_now; the same date passed as
    # date_string gives its rendering.
    enc = encodings["llama3"]
    _, messages, tools = CASES["one_tool_call"]
    text, _ = ref.render_template("llama3_2", messages, tools=tools, add_generation_prompt=True, today="05 Mar 2025")
    ids = enc.encode_chat(messages, format="llama3", tools=tools, add_generation_prompt=True, date_string="05 Mar 2025")
    assert ids == enc.encode(text, allowed_special="all")


@pytest.mark.parametrize("fmt", list(FORMATS))
def test_random_conversations_match_the_templates(encodings, fmt):
    rng = random.Random(20261217 + len(fmt))
    enc = encodings[FORMATS[fmt][0]]
    compared = 0
    for _ in range(150):
        messages, tools = random_conversation(rng, fmt)
        options = {"enable_thinking": rng.random() < 0.5} if fmt == "qwen3" and rng.random() < 0.3 else {}
        compared += check(enc, fmt, messages, tools, rng.random() < 0.5, options, masks_must_compare=fmt != "qwen3")
    assert compared >= 50  # the masks were compared on a good share of them


@pytest.mark.parametrize("fmt", list(FORMATS))
def test_batch_equals_one_by_one(encodings, fmt):
    rng = random.Random(7)
    enc = encodings[FORMATS[fmt][0]]
    convs = [random_conversation(rng, fmt) for _ in range(40)]
    # Each conversation brings its own tools (a dict), as SFT sets store them.
    batch = [{"messages": m, "tools": t} for m, t in convs]
    ids, offsets, mask = enc.encode_chat_batch(batch, format=fmt, mask=True, threads=2)
    assert ids.dtype.name == "uint32" and offsets.dtype.name == "int64" and mask.dtype.name == "uint8"
    assert len(offsets) == len(convs) + 1 and offsets[-1] == len(ids) == len(mask)
    for i, (m, t) in enumerate(convs):
        one_ids, one_mask = enc.encode_chat(m, format=fmt, tools=t, mask=True)
        assert ids[offsets[i] : offsets[i + 1]].tolist() == one_ids
        assert mask[offsets[i] : offsets[i + 1]].tolist() == one_mask.tolist()
    plain_ids, plain_offsets = enc.encode_chat_batch([m for m, _ in convs], format=fmt, tools=None)
    assert plain_offsets[-1] == len(plain_ids)
