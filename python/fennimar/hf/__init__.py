"""A transformers-compatible tokenizer on fennimar: `fennimar.hf.from_pretrained(path)`.

    >>> tok = fennimar.hf.from_pretrained("path/to/model")      # tokenizer.json + tokenizer_config.json
    >>> tok(["a text", "another"], padding=True, truncation=True, max_length=512, return_tensors="np")

See docs/hf.md.
"""

from __future__ import annotations

import os

from .detokenizer import BatchDetokenizer, StreamDetokenizer
from .files import HFLoadError, read_files
from .tokenizer import FennimarTokenizer

__all__ = ["BatchDetokenizer", "FennimarTokenizer", "HFLoadError", "StreamDetokenizer", "from_pretrained"]


def from_pretrained(path: str | os.PathLike[str], *, data_dir: str | os.PathLike[str] | None = None, **kwargs):
    """A tokenizer for the directory (or a file in it) holding tokenizer.json and tokenizer_config.json.

    Keywords override the config as in transformers (padding_side="left",
    model_max_length=..., pad_token=...). With transformers installed the
    tokenizer is also a PreTrainedTokenizerBase (see compat.py).
    """
    from .compat import tokenizer_class
    from .files import added_tokens, check_decoder, load_encoding
    from .hub import resolve
    from .post_processor import read_template

    files = read_files(resolve(path), data_dir)
    files.config.update(kwargs)
    files.raw_config.update(kwargs)
    # What fennimar cannot serve is refused before anything is imported
    # into the data directory.
    check_decoder(files.doc, files.directory)
    added_tokens(files.doc)
    read_template(files.doc.get("post_processor"))
    return tokenizer_class()(files, load_encoding(files, data_dir))
