"""Conversations in columns: the rows of a jsonl file or the values of an
Arrow column turned into what `encode_chat_batch` takes, and its flat ids and
assistant masks handed back for columns (fennimar.arrow makes the Arrow
arrays of them; this module never imports it, which imports this one). One
module serves the corpus job (`fennimar tokenize --chat`), `fennimar count
--chat` and `fennimar.arrow`.

A conversation is a list of OpenAI-style message dicts (docs/chat.md). It may
come as:

- a jsonl row: the list in a field (default "messages"), or the line itself
  when it is a JSON array; the row's tools, when it has them, in another
  field (default "tools"), a list of dicts or the JSON text of one;
- an Arrow value: a list<struct> of messages, as Parquet files of SFT sets
  hold them, or a string of JSON text. Arrow gives every struct all the
  fields of its type, absent ones as null: the renderer reads a null field
  as a missing one, but a dict *inside* a message (tool-call arguments, tool
  schemas) comes back with those nulls, and they would be written. Such
  values belong in JSON strings (the arguments' usual form).

Errors name the conversation (the caller's line or row), the message and the
field, in one line: "message 2, 'role': unknown role 'bot' (...)".
"""

from __future__ import annotations

import json
import re
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING

from .arrow_text_types import is_string_type
from .shown import quoted

if TYPE_CHECKING:  # numpy is imported where ids are made: `fennimar count` without --chat needs none of it
    import argparse

    import numpy as np

MESSAGES_FIELD = "messages"
TOOLS_FIELD = "tools"
MASK_COLUMN = "assistant_mask"

# bad(index, reason): a conversation that cannot be read or rendered; raises to stop, returns to skip it.
Bad = Callable[[int, str], None]

_SURROGATE = re.compile("[\ud800-\udfff]")


@dataclass(frozen=True)
class ChatSettings:
    """How conversations are rendered: the chat format (None: the encoding's
    own), the field or column of each row's tools (None: "tools" when there is
    one) and the format's options, as sorted (name, value) pairs."""

    format: str | None = None
    tools_field: str | None = None
    options: tuple[tuple[str, object], ...] = ()

    @property
    def tools(self) -> str:
        return self.tools_field or TOOLS_FIELD

    def render_arguments(self) -> dict:
        """The keyword arguments of encode_chat_batch for these settings."""
        return {"format": self.format, **dict(self.options)}

    def manifest_entry(self) -> dict:
        return {"format": self.format, "tools_field": self.tools_field, "options": dict(self.options)}


def chat_settings(value) -> ChatSettings | None:
    """ChatSettings from what `tokenize(chat=...)` takes: None or False (no
    chat), True (the encoding's format), a format name, a dict of the fields,
    or ChatSettings."""
    if value is None or value is False:
        return None
    if value is True:
        return ChatSettings()
    if isinstance(value, ChatSettings):
        return value
    if isinstance(value, str):
        return ChatSettings(format=value)
    if isinstance(value, dict):
        unknown = set(value) - {"format", "tools_field", "options"}
        if unknown:
            raise ValueError(f"fennimar: chat settings have no {sorted(unknown)[0]!r} "
                             f"(they are format, tools_field, options)")
        options = value.get("options") or {}
        if not isinstance(options, dict):
            raise ValueError(f"fennimar: chat options must be a dict, not {type(options).__name__}")
        return ChatSettings(value.get("format"), value.get("tools_field"), tuple(sorted(options.items())))
    raise ValueError(f"fennimar: chat takes True, a format name, a dict or ChatSettings, not {value!r}")


def parse_option(text: str) -> tuple[str, object]:
    """A template option from the command line: "KEY=VALUE", VALUE true or false as a bool."""
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise ValueError(f"fennimar: --chat-option takes KEY=VALUE, not {text!r}")
    return key, {"true": True, "false": False}.get(value.lower(), value)


# ---------------------------------------------------------------- the command line


def add_chat_arguments(p: argparse.ArgumentParser, chat_help: str) -> None:
    """--chat and the options of its rendering, shared by `count` and `tokenize`."""
    p.add_argument("--chat", action="store_true", help=chat_help)
    p.add_argument("--chat-format", metavar="FORMAT",
                   help="the chat format: qwen3, qwen2.5, llama3, harmony or a model name (default: the encoding's)")
    p.add_argument("--tools-field", metavar="NAME",
                   help="the field (or column) of each conversation's tools, a list or its JSON text "
                   "(default: tools, where there is one)")
    p.add_argument("--chat-option", action="append", default=[], metavar="KEY=VALUE",
                   help="an option of the chat format, e.g. enable_thinking=false, date_string='1 Jan 2025', "
                   "reasoning_effort=high (repeatable; true and false are booleans)")


def chat_settings_of(args: argparse.Namespace):
    """The ChatSettings the command line asks for; None without --chat. Raises
    ValueError (one line) for an option given without --chat or malformed."""
    if not args.chat:
        given = [name for name, value in (("--chat-format", args.chat_format), ("--tools-field", args.tools_field),
                                          ("--chat-option", args.chat_option)) if value]
        if given:
            raise ValueError(f"fennimar: {given[0]} needs --chat")
        return None
    options = dict(parse_option(text) for text in args.chat_option)
    return ChatSettings(args.chat_format, args.tools_field, tuple(sorted(options.items())))


def check_settings(tokenizer, settings: ChatSettings) -> None:
    """Raises ValueError (one line) when the encoding cannot render the format
    with these options: an unknown format or option, or a structural token the
    encoding lacks. Checked on one small conversation, before any work."""
    probe = [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "hello"}]
    try:
        tokenizer.encode_chat_batch([probe], threads=1, **settings.render_arguments())
    except (TypeError, ValueError) as exc:
        # The module names its keyword; on the command line it is --chat-format.
        reason = str(exc).replace("pass format=", "pass --chat-format")
        raise ValueError(f"fennimar: --chat with {tokenizer.name}: {reason}") from None


# ---------------------------------------------------------------- rows in


def conversation_of_row(row, settings: ChatSettings, field: str = MESSAGES_FIELD):
    """The conversation of a parsed jsonl row: its messages, or {"messages", "tools"}
    when the row has tools. Raises ValueError naming what is wrong with the row."""
    if isinstance(row, list):
        return row
    if not isinstance(row, dict):
        raise ValueError("not a JSON object or array")
    if field not in row:
        raise ValueError(f"no field {quoted(field)}")
    messages = row[field]
    if not isinstance(messages, list):
        raise ValueError(f"field {quoted(field)} is {json_type(messages)}, not a list of messages")
    tools = row.get(settings.tools)
    if tools is None:
        return messages
    return {"messages": messages, "tools": _tools_value(tools)}


def _tools_value(tools):
    if isinstance(tools, str):
        try:
            return json.loads(tools)
        except json.JSONDecodeError as exc:
            raise ValueError(f"the tools are not JSON ({exc.msg}, column {exc.colno})") from None
    return tools


def json_type(value) -> str:
    """A JSON value's kind, for messages: "null", "a number", "an array", ..."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "an array"
    return "an object"


def replace_json_surrogates(value) -> tuple[object, int]:
    """`value` (parsed JSON) with each unpaired surrogate in its strings replaced
    by U+FFFD, and their number: JSON escapes such as "\\ud800" make them, and
    they have no UTF-8."""
    if isinstance(value, str):
        return _SURROGATE.subn("\ufffd", value)
    if isinstance(value, list):
        items = [replace_json_surrogates(v) for v in value]
        return [v for v, _ in items], sum(n for _, n in items)
    if isinstance(value, dict):
        items = {k: replace_json_surrogates(v) for k, v in value.items()}
        return {k: v for k, (v, _) in items.items()}, sum(n for _, n in items.values())
    return value, 0


def messages_type_error(data_type) -> str | None:
    """Why an Arrow column of `data_type` cannot hold conversations; None when it can."""
    import pyarrow as pa

    if pa.types.is_dictionary(data_type):
        data_type = data_type.value_type
    if is_string_type(data_type):
        return None
    if pa.types.is_list(data_type) or pa.types.is_large_list(data_type) or pa.types.is_list_view(data_type):
        if pa.types.is_struct(data_type.value_type):
            return None
    return f"holds {data_type}, not conversations (a list of message structs, or JSON text)"


def conversations_of_arrow(messages, tools=None, bad: Bad | None = None, nulls: bool = False) -> list:
    """The conversations of an Arrow array of messages (list<struct> or JSON
    text), with each row's tools from `tools` (an array of the same length:
    lists of structs or JSON text; a null row has none). A row whose messages
    are not JSON is None after `bad(row, reason)`, and so is a null row: with
    `nulls` quietly, else reported too. Without `bad`, ValueError("row R: ...")."""
    values = messages.to_pylist()  # a dictionary array gives its values
    tool_values = tools.to_pylist() if tools is not None else [None] * len(values)
    out: list = []
    for row, (value, row_tools) in enumerate(zip(values, tool_values)):
        if value is None and nulls:
            out.append(None)
            continue
        try:
            if value is None:
                raise ValueError("null messages")
            if isinstance(value, str):
                try:
                    value = json.loads(value)
                except json.JSONDecodeError as exc:
                    raise ValueError(f"the messages are not JSON ({exc.msg}, column {exc.colno})") from None
                if not isinstance(value, list):
                    raise ValueError(f"the messages are {json_type(value)}, not a list")
            out.append(value if row_tools is None else {"messages": value, "tools": _tools_value(row_tools)})
        except ValueError as exc:
            if bad is None:
                raise ValueError(f"row {row}: {exc}") from None
            bad(row, str(exc))
            out.append(None)
    return out


# ---------------------------------------------------------------- ids out


def encode_conversations(tokenizer, conversations: list, settings: ChatSettings, *, bad: Bad | None = None,
                         threads: int = 1, tools=None, add_generation_prompt: bool = False):
    """(tokens uint32, offsets int64, mask uint8, kept) for `conversations`, in
    one encode_chat_batch call. `kept` lists the indices of the conversations
    encoded, or is None when all were.

    With `bad`, a batch the renderer refuses is encoded again one conversation
    at a time, so that each refused one is named by its own index (and its own
    message: "message 2, 'role': ...") and the others are kept; without, the
    batch's error is raised as it is ("conversation 7, message 2, ...")."""
    import numpy as np

    arguments = dict(threads=threads, mask=True, tools=tools, add_generation_prompt=add_generation_prompt,
                     **settings.render_arguments())
    try:
        tokens, offsets, mask = tokenizer.encode_chat_batch(conversations, **arguments)
        return tokens, offsets, mask, None
    except (TypeError, ValueError):
        if bad is None:
            raise
    parts = []
    kept = []
    arguments["threads"] = 1
    for i, conversation in enumerate(conversations):
        try:
            parts.append(tokenizer.encode_chat_batch([conversation], **arguments))
        except (TypeError, ValueError) as exc:
            bad(i, str(exc).removeprefix("conversation 0, "))
            continue
        kept.append(i)
    offsets = np.zeros(len(parts) + 1, dtype=np.int64)
    np.cumsum([len(t) for t, _, _ in parts], out=offsets[1:])
    tokens = np.concatenate([t for t, _, _ in parts]) if parts else np.zeros(0, np.uint32)
    mask = np.concatenate([m for _, _, m in parts]) if parts else np.zeros(0, np.uint8)
    return tokens, offsets, mask, kept


def mask_field():
    """The output column of the masks, beside the ids."""
    import pyarrow as pa

    return pa.field(MASK_COLUMN, pa.list_(pa.uint8()))


def encode_rows(tokenizer, conversations: list, kept: dict, settings: ChatSettings, bad: Bad):
    """A corpus batch: (tokens, offsets, mask, kept columns), the kept values
    of the conversations `bad` skipped left out with them."""
    tokens, offsets, mask, encoded = encode_conversations(tokenizer, conversations, settings, bad=bad)
    if encoded is not None:
        kept = {name: _take(values, encoded) for name, values in kept.items()}
    return tokens, offsets, mask, kept


def _take(values, rows: list[int]):
    """A kept column (a list, or an Arrow array) at `rows`."""
    if isinstance(values, list):
        return [values[i] for i in rows]
    return values.take(rows)


# ---------------------------------------------------------------- Arrow


def encode_column(tokenizer, messages, tools=None, *, shared_tools=None, threads: int = 0,
                  add_generation_prompt: bool = False, format: str | None = None,  # noqa: A002 - encode_chat's
                  **options):
    """(tokens, offsets, mask, nulls) of an Arrow array of conversations (and
    of their tools, an array of the same length, or None): the flat arrays of
    encode_chat_batch over every row, a null row empty, and `nulls` (bool per
    row, or None when there are none). `shared_tools` are the tools of the
    rows without their own. Errors name the row: "conversation 7, ..."."""
    import numpy as np

    error = messages_type_error(messages.type)
    if error is not None:
        raise TypeError(f"fennimar: the conversations column {error}")
    conversations = conversations_of_arrow(messages, tools, bad=_refuse_row, nulls=True)
    valid = np.fromiter((c is not None for c in conversations), dtype=bool, count=len(conversations))
    rows = np.flatnonzero(valid)
    settings = ChatSettings(format, None, tuple(sorted(options.items())))
    try:
        tokens, offsets, mask, _ = encode_conversations(
            tokenizer, [conversations[i] for i in rows], settings, threads=threads, tools=shared_tools,
            add_generation_prompt=add_generation_prompt)
    except (TypeError, ValueError) as exc:
        raise type(exc)(_renumbered(str(exc), rows)) from None
    if len(rows) == len(conversations):
        return tokens, offsets, mask, None
    full = np.zeros(len(conversations) + 1, dtype=np.int64)
    full[1:] = offsets[np.cumsum(valid)]
    return tokens, full, mask, ~valid


def _refuse_row(row: int, reason: str) -> None:
    raise ValueError(f"conversation {row}: {reason}")


def _renumbered(message: str, rows: np.ndarray) -> str:
    """An error of encode_chat_batch ("conversation I, ...") about the I-th
    non-null row, renumbered as the column's row."""
    match = re.match(r"conversation (\d+), ", message)
    if match is None or int(match.group(1)) >= len(rows):
        return message
    return f"conversation {rows[int(match.group(1))]}, " + message[match.end():]
