"""Passing frameworks' `isinstance(tokenizer, PreTrainedTokenizerBase)` checks.

trl and vLLM test for transformers' base class before they use a tokenizer.
When transformers is installed, from_pretrained returns an instance of a
class that has FennimarTokenizer first and PreTrainedTokenizerBase after it:
every call FennimarTokenizer defines is fennimar's (it comes first in the
method order), and what it does not define (`pad`, the hub mixin, ...) is
transformers' own, working on the attributes FennimarTokenizer keeps under
transformers' names. PreTrainedTokenizerBase.__init__ is not run: it would
set up a second record of the special tokens that could disagree with ours.
Without transformers, FennimarTokenizer alone is returned, and nothing of
transformers is imported.
"""

from __future__ import annotations

import functools

from .tokenizer import FennimarTokenizer


def tokenizer_class() -> type:
    try:
        from transformers import PreTrainedTokenizerBase
    except ModuleNotFoundError:
        return FennimarTokenizer
    return _with_base(PreTrainedTokenizerBase)


@functools.cache
def _with_base(base: type) -> type:
    # transformers routes the setting of special-token attributes through a
    # __setattr__ of its own, into a record this class does not keep.
    namespace = {"__module__": __name__, "__setattr__": object.__setattr__}
    return type("FennimarPreTrainedTokenizer", (FennimarTokenizer, base), namespace)
