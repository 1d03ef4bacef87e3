"""Names and values as error messages show them."""

from __future__ import annotations

import json


def quoted(value) -> str:
    """A name or value the user gave (a field, a column), in double quotes with
    JSON's escapes: a newline or a quote in it cannot break the message's one line."""
    return json.dumps(value, ensure_ascii=False) if isinstance(value, str) else repr(value)
