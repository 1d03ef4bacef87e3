"""apply_chat_template against transformers' on the same files: jinja2 for the
files' own templates, fennimar's native renderer for the published templates
it reproduces."""

from __future__ import annotations

import importlib.util
import json
import shutil
from pathlib import Path

import numpy as np
import pytest

import fennimar.hf
from fennimar.hf.chat import native_format

CONVERSATIONS = [
    [{"role": "user", "content": "Hi"}, {"role": "assistant", "content": "Hello! How can I help?"}],
    [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Grüße, 中文?"},
     {"role": "assistant", "content": "Ja."}, {"role": "user", "content": "And now?"}],
]


def plain(out):
    if isinstance(out, (str, list)):
        return out
    return {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in dict(out).items()}


TOOLS = [{"type": "function", "function": {
    "name": "search", "description": "Search the web.",
    "parameters": {"type": "object", "properties": {"query": {"type": "string"}}, "required": ["query"]}}}]

CASES = [
    dict(tools=TOOLS, add_generation_prompt=True, tokenize=False),
    dict(tools=TOOLS),
    dict(tokenize=False),
    dict(tokenize=False, add_generation_prompt=True),
    dict(),
    dict(return_dict=False),
    dict(add_generation_prompt=True, padding=True, return_tensors="np"),
]


def _compare(ours, ref, kwargs):
    for conversation in CONVERSATIONS:
        assert plain(ours.apply_chat_template(conversation, **kwargs)) == plain(ref.apply_chat_template(
            conversation, **kwargs))
    assert plain(ours.apply_chat_template(CONVERSATIONS, **kwargs)) == plain(ref.apply_chat_template(
        CONVERSATIONS, **kwargs))


@pytest.fixture(scope="module", params=["qwen3", "llama3", "mistral_nemo"])
def own_template_pair(request, real_dirs, transformers):
    ours = fennimar.hf.from_pretrained(real_dirs[request.param])
    ref = transformers.AutoTokenizer.from_pretrained(str(real_dirs[request.param]))
    for tok in (ours, ref):
        if tok.pad_token is None:
            tok.pad_token = tok.eos_token
    return ours, ref


@pytest.mark.parametrize("kwargs", CASES, ids=lambda k: ",".join(f"{a}={b}" for a, b in k.items()) or "default")
def test_files_own_template_through_jinja(kwargs, own_template_pair):
    ours, ref = own_template_pair
    assert native_format(ours.chat_template) is None
    _compare(ours, ref, kwargs)


def test_continue_final_message(real_dirs, transformers):
    ours = fennimar.hf.from_pretrained(real_dirs["qwen3"])
    ref = transformers.AutoTokenizer.from_pretrained(str(real_dirs["qwen3"]))
    _compare(ours, ref, dict(continue_final_message=True, tokenize=False))


def with_published_template(real_dirs, tmp_path_factory, name: str, template_name: str) -> Path:
    """The files of `name` with one of trl's published templates."""
    found = importlib.util.find_spec("trl")
    if found is None:
        pytest.skip("trl (requirements-nodeps.txt) carries the published templates")
    templates = Path(next(iter(found.submodule_search_locations))) / "chat_templates"
    directory = tmp_path_factory.mktemp(f"{name}-{template_name}")
    shutil.copy(real_dirs[name] / "tokenizer.json", directory)
    config = json.loads((real_dirs[name] / "tokenizer_config.json").read_text())
    config["chat_template"] = (templates / f"{template_name}.jinja").read_text()
    (directory / "tokenizer_config.json").write_text(json.dumps(config))
    return directory


@pytest.fixture(scope="module")
def qwen3_with_published_template(real_dirs, tmp_path_factory) -> Path:
    return with_published_template(real_dirs, tmp_path_factory, "qwen3", "qwen3")


@pytest.mark.parametrize("name, template, native", [
    ("qwen3", "qwen3_training", None), ("qwen3", "qwen2_5_training", "qwen2.5"),
    ("llama3", "llama3_1_training", "llama3"),
])
def test_assistant_mask_of_a_training_template(name, template, native, real_dirs, tmp_path_factory, transformers):
    """return_assistant_tokens_mask equals transformers' {% generation %} mask, native or through jinja2."""
    directory = with_published_template(real_dirs, tmp_path_factory, name, template)
    ours = fennimar.hf.from_pretrained(directory)
    ref = transformers.AutoTokenizer.from_pretrained(str(directory))
    assert native_format(ours.chat_template) == native
    for conversation in CONVERSATIONS[:1] + [CONVERSATIONS[1] + [{"role": "assistant", "content": "Done."}]]:
        kwargs = dict(return_assistant_tokens_mask=True, return_dict=True)
        assert plain(ours.apply_chat_template(conversation, **kwargs)) == plain(
            ref.apply_chat_template(conversation, **kwargs))


@pytest.fixture(scope="module")
def published_pair(qwen3_with_published_template, transformers):
    return (fennimar.hf.from_pretrained(qwen3_with_published_template),
            transformers.AutoTokenizer.from_pretrained(str(qwen3_with_published_template)))


@pytest.mark.parametrize("kwargs", CASES, ids=lambda k: ",".join(f"{a}={b}" for a, b in k.items()) or "default")
def test_published_template_through_the_native_renderer(kwargs, published_pair):
    ours, ref = published_pair
    assert native_format(ours.chat_template) == "qwen3"
    _compare(ours, ref, kwargs)


def test_native_assistant_mask(qwen3_with_published_template):
    ours = fennimar.hf.from_pretrained(qwen3_with_published_template)
    out = ours.apply_chat_template(CONVERSATIONS[0], return_assistant_tokens_mask=True)
    masked = [i for i, m in zip(out["input_ids"], out["assistant_masks"]) if m]
    assert ours.decode(masked).endswith("Hello! How can I help?<|im_end|>\n")
    assert len(out["assistant_masks"]) == len(out["input_ids"])
