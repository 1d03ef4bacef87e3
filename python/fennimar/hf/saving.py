"""save_pretrained: the files a tokenizer was loaded from, with its current settings.

tokenizer.json is written as it was read (fennimar never changes the
vocabulary); tokenizer_config.json carries the special tokens and lengths as
they are now; the chat template goes to chat_template.jinja, as transformers
writes it, so that either library loads the directory back.
"""

from __future__ import annotations

import json
import os
from pathlib import Path

from .files import CONFIG_FILE, TOKENIZER_FILE
from .specials import SPECIAL_ATTRIBUTES

CHAT_TEMPLATE_FILE = "chat_template.jinja"


def _write(path: Path, data: bytes) -> None:
    # Written beside and renamed into place: a reader never sees half a file.
    tmp = path.with_name(f".{path.name}.tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def save_pretrained(tok, save_directory, **kwargs) -> tuple[str, ...]:
    directory = Path(save_directory)
    if directory.is_file():
        raise ValueError(f"fennimar: {directory} is a file, not a directory")
    directory.mkdir(parents=True, exist_ok=True)
    config = {k: v for k, v in tok.init_kwargs.items() if k not in SPECIAL_ATTRIBUTES and k != "chat_template"}
    config.update({attr: text for attr, text in tok.special_tokens_map.items()})
    config["model_max_length"] = tok.model_max_length
    for attr in ("padding_side", "truncation_side"):
        if getattr(tok, attr) != "right" or attr in tok.init_kwargs:
            config[attr] = getattr(tok, attr)
    config["clean_up_tokenization_spaces"] = tok.clean_up_tokenization_spaces
    written = [directory / CONFIG_FILE]
    _write(written[0], json.dumps(config, indent=2, ensure_ascii=False).encode("utf-8") + b"\n")
    if isinstance(tok.chat_template, str):
        written.append(directory / CHAT_TEMPLATE_FILE)
        _write(written[-1], tok.chat_template.encode("utf-8"))
    written.append(directory / TOKENIZER_FILE)
    _write(written[-1], tok._files.tokenizer_json())
    return tuple(str(p) for p in written)
