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


CASES = [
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


@pytest.mark.parametrize("name", ["qwen3", "llama3", "mistral_nemo"])
@pytest.mark.parametrize("kwargs", CASES, ids=lambda k: ",".join(f"{a}={b}" for a, b in k.items()) or "default")
def test_files_own_template_through_jinja(name, kwargs, real_dirs, transformers):
    ours = fennimar.hf.from_pretrained(real_dirs[name])
    ref = transformers.AutoTokenizer.from_pretrained(str(real_dirs[name]))
    for tok in (ours, ref):
        if tok.pad_token is None:
            tok.pad_token = tok.eos_token
    assert native_format(ours.chat_template) is None
    _compare(ours, ref, kwargs)


def test_continue_final_message(real_dirs, transformers):
    ours = fennimar.hf.from_pretrained(real_dirs["qwen3"])
    ref = transformers.AutoTokenizer.from_pretrained(str(real_dirs["qwen3"]))
    _compare(ours, ref, dict(continue_final_message=True, tokenize=False))


@pytest.fixture(scope="module")
def qwen3_with_published_template(real_dirs, tmp_path_factory) -> Path:
    """The qwen3 files with trl's Qwen3 template, the one the native renderer reproduces."""
    found = importlib.util.find_spec("trl")
    if found is None:
        pytest.skip("trl (requirements-nodeps.txt) carries the published templates")
    template = (Path(next(iter(found.submodule_search_locations))) / "chat_templates" / "qwen3.jinja").read_text()
    directory = tmp_path_factory.mktemp("qwen3-published")
    shutil.copy(real_dirs["qwen3"] / "tokenizer.json", directory)
    config = json.loads((real_dirs["qwen3"] / "tokenizer_config.json").read_text())
    config["chat_template"] = template
    (directory / "tokenizer_config.json").write_text(json.dumps(config))
    return directory


@pytest.mark.parametrize("kwargs", CASES, ids=lambda k: ",".join(f"{a}={b}" for a, b in k.items()) or "default")
def test_published_template_through_the_native_renderer(kwargs, qwen3_with_published_template, transformers):
    ours = fennimar.hf.from_pretrained(qwen3_with_published_template)
    ref = transformers.AutoTokenizer.from_pretrained(str(qwen3_with_published_template))
    assert native_format(ours.chat_template) == "qwen3"
    _compare(ours, ref, kwargs)


def test_native_assistant_mask(qwen3_with_published_template):
    ours = fennimar.hf.from_pretrained(qwen3_with_published_template)
    out = ours.apply_chat_template(CONVERSATIONS[0], return_assistant_tokens_mask=True)
    masked = [i for i, m in zip(out["input_ids"], out["assistant_masks"]) if m]
    assert ours.decode(masked).endswith("Hello! How can I help?<|im_end|>\n")
    assert len(out["assistant_masks"]) == len(out["input_ids"])
