"""A Hub model name as a local directory, through huggingface_hub when it is installed."""

from __future__ import annotations

import os

from .files import HFLoadError

# What a tokenizer needs from a model repository, and nothing of the weights.
HUB_FILES = ["tokenizer.json", "tokenizer_config.json", "special_tokens_map.json", "chat_template.jinja"]


def resolve(path: str | os.PathLike[str]) -> str | os.PathLike[str]:
    """`path` when it exists here, else the local copy of the Hub repository it names."""
    if os.path.exists(path):
        return path
    name = os.fspath(path)
    if name.count("/") != 1 or name.startswith((".", "/")):
        raise HFLoadError(f"fennimar: {name} does not exist (a Hub name has the form 'owner/model')")
    try:
        from huggingface_hub import snapshot_download
    except ModuleNotFoundError:
        raise HFLoadError(f"fennimar: {name} is not a local path, and loading a Hub name needs huggingface_hub: "
                          "pip install huggingface_hub") from None
    return snapshot_download(name, allow_patterns=HUB_FILES)
