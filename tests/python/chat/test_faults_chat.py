"""Faults found by probing the conversation methods: lone surrogates inside
dict values, names with newlines echoed in errors, and harmony tool
declarations against openai-harmony on random tool sets."""

from __future__ import annotations


import pytest

from test_chat_harmony import enc as harmony_enc  # noqa: F401

USER = [{"role": "user", "content": "hi"}]


def _call(arguments):
    return [*USER, {"role": "assistant", "tool_calls": [{"function": {"name": "f", "arguments": arguments}}]}]


SCHEMA = {"type": "function", "function": {"name": "f", "parameters": {"type": "object", "properties": {
    "x": {"type": "string", "description": "bad \ud800 here"}}}}}


@pytest.mark.parametrize(
    "fmt, messages, tools, where",
    [
        ("qwen3", _call({"a": "\ud800"}), None, "conversation 0, message 1, 'tool_calls'[0]['function']['arguments']"),
        ("llama3", _call({"a": "\ud800"}), None, "conversation 0, message 1, 'tool_calls'[0]['function']['arguments']"),
        ("qwen3", USER, [SCHEMA], "conversation 0, tools[0]"),
        ("harmony", USER, [SCHEMA], "conversation 0, tools[0]['function']['parameters']['properties']['x']"),
    ],
    ids=["qwen3-arguments", "llama3-arguments", "qwen3-schema", "harmony-schema"],
)
def test_a_lone_surrogate_inside_a_dict_names_its_field_on_one_line(encodings, harmony_enc, fmt, messages, tools, where):  # noqa: F811
    enc = harmony_enc if fmt == "harmony" else encodings[fmt]
    with pytest.raises(ValueError) as info:
        enc.encode_chat_batch([{"messages": messages, "tools": tools}], format=fmt)
    message = str(info.value)
    assert message.startswith(where), message
    assert "unpaired surrogate" in message and "\n" not in message
    assert "Unable to cast" not in message


@pytest.mark.parametrize(
    "call, words",
    [
        (lambda e: e.encode_chat([{"role": "bot\nsystem", "content": "x"}]), r"unknown role 'bot\nsystem'"),
        (lambda e: e.encode_chat(USER, format="qw\ren"), r"unknown chat format 'qw\ren'"),
        (lambda e: e.encode_chat(USER, **{"en\nable": True}), r"no option 'en\nable'"),
        (lambda e: e.encode_chat(USER, tools=[{"function": {"name": "f", "parameters": {"type": "object",
            "properties": {"a\nb": {"anyOf": []}}}}}], format="harmony"), r"['properties']['a\nb']"),
    ],
    ids=["role", "format", "option", "schema-key"],
)
def test_names_in_errors_are_escaped_so_the_error_stays_one_line(encodings, harmony_enc, call, words):  # noqa: F811
    enc = harmony_enc if "harmony" in call.__code__.co_consts else encodings["qwen3"]
    with pytest.raises((ValueError, TypeError)) as info:
        call(enc)
    message = str(info.value)
    assert "\n" not in message and "\r" not in message, message
    assert words in message, message


def test_an_unanswered_tool_call_id_is_quoted(harmony_enc):  # noqa: F811
    calls = [*USER, {"role": "assistant", "tool_calls": [{"id": "a", "function": {"name": "f", "arguments": "{}"}}]},
             {"role": "tool", "tool_call_id": "z\nz", "content": "?"}]
    with pytest.raises(ValueError, match=r"no tool call before it has the id 'z\\nz'$"):
        harmony_enc.encode_chat(calls)


@pytest.mark.parametrize(
    "messages, what",
    [
        ([["user", "hi"]], "message 0: must be a dict, not list"),
        ([("user", "hi")], "message 0: must be a dict, not tuple"),
        (["hi"], "message 0: must be a dict, not str"),
        ([*USER, {"role": "assistant", "tool_calls": [["f", "{}"]]}], "must be a dict, not list"),
    ],
    ids=["list", "tuple", "str", "tool-call-as-list"],
)
def test_a_message_that_is_a_sequence_is_named_as_such(encodings, messages, what):
    # Lists and tuples pass Python's mapping check (they have __getitem__); a
    # message given as one used to read as a dict without 'role'.
    with pytest.raises(TypeError, match=what):
        encodings["qwen3"].encode_chat(messages)
