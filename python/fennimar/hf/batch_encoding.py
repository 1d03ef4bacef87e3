"""What a call returns: transformers' BatchEncoding when transformers is
installed, else a dict whose keys are attributes too."""

from __future__ import annotations


class PlainBatchEncoding(dict):
    """transformers' BatchEncoding when transformers is not installed: `out.input_ids` is `out["input_ids"]`."""

    def __getattr__(self, name: str):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None


def batch_encoding(data: dict):
    try:
        from transformers import BatchEncoding
    except ModuleNotFoundError:
        return PlainBatchEncoding(data)
    return BatchEncoding(data)
