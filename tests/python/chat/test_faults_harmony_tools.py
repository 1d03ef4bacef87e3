"""harmony tool declarations against openai-harmony on random tool sets: every
schema keyword openai-harmony renders (title, examples, descriptions empty or
not, the parameters' own description, oneOf, nullable, enums, defaults of
every JSON type, nested objects and arrays) comes out as it writes it; what it
would drop is refused with the tool's path."""

from __future__ import annotations

import random

import pytest

harmony = pytest.importorskip("openai_harmony")

from test_chat_harmony import check, enc, reference  # noqa: E402,F401

USER = [{"role": "user", "content": "go"}]
WORDS = ["a", "b c", "é ü", "x\ny", "tab\there", "q\"uote", "", "line\r\nbreak", "end\n"]


def _text(rng):
    return rng.choice(WORDS)


def _default(rng, kind):
    choices = {
        "string": lambda: _text(rng),
        "number": lambda: rng.choice([1.5, 0.0, -2.0, 1e20, 1.5e-7, 1e-5, 12345.678, 3]),
        "integer": lambda: rng.choice([0, 7, -3, 2**63, 2**64 + 1]),
        "boolean": lambda: rng.random() < 0.5,
        "array": lambda: [_text(rng), 1, None, {"k": True}],
        "object": lambda: {"b": 1, "a": [_text(rng), 2.5]},
    }
    return choices.get(kind, lambda: None)()


def _schema(rng, depth, top=False, choice=False):
    kind = rng.choice(["string", "number", "integer", "boolean", "array", "object", "list", "none", "oneOf"]
                      if depth < 2 else ["string", "number", "boolean"])
    s: dict = {}
    if kind == "list":
        s["type"] = rng.sample(["string", "integer", "boolean", "null"], rng.randrange(1, 4))
    elif kind == "oneOf":
        s["oneOf"] = [_schema(rng, depth + 1, choice=True) for _ in range(rng.randrange(1, 3))]
    elif kind != "none":
        s["type"] = kind
    if kind == "string" and rng.random() < 0.3:
        s["enum"] = [_text(rng) for _ in range(rng.randrange(1, 3))]
    if kind == "array" and rng.random() < 0.8:
        s["items"] = _schema(rng, depth + 1)
    if kind == "object":
        names = rng.sample(["p", "q r", "é", "long_name", "n\nl"], rng.randrange(0, 4))
        s["properties"] = {n: _schema(rng, depth + 1) for n in names}
        if names and rng.random() < 0.5:
            s["required"] = rng.sample(names, rng.randrange(1, len(names) + 1))
    for key, p in (("title", 0.0 if choice else 0.25), ("description", 0.5)):
        if rng.random() < p:
            s[key] = _text(rng)
    if "oneOf" in s and "description" in s:
        for variant in s["oneOf"]:
            variant.pop("description", None)  # refused: openai-harmony drops them
    if rng.random() < 0.2 and not choice:
        s["examples"] = [_text(rng) for _ in range(rng.randrange(0, 3))]
    if rng.random() < 0.2 and not top:
        s["nullable"] = rng.random() < 0.7
    if rng.random() < 0.3 and not top:
        s["default"] = _default(rng, s.get("type") if isinstance(s.get("type"), str) else rng.choice(["string", "array"]))
    if rng.random() < 0.1:
        s[rng.choice(["format", "additionalProperties", "strict", "$schema"])] = rng.choice(["date", False])
    return s


def random_tools(rng):
    tools = []
    for k in range(rng.randrange(1, 4)):
        function = {"name": f"tool_{k}"}
        if rng.random() < 0.7:
            function["description"] = rng.choice(WORDS + ["two\r\nlines\r\n", "a\n\nb\n", "trail\r"])
        if rng.random() < 0.85:
            parameters = _schema(rng, 0, top=True) if rng.random() < 0.2 else {
                "type": "object", "properties": {n: _schema(rng, 1) for n in rng.sample(["a", "b", "c"], rng.randrange(0, 4))}}
            if rng.random() < 0.3:
                parameters["description"] = _text(rng)
            function["parameters"] = parameters
        tools.append({"type": "function", "function": function})
    return tools


def test_random_tool_sets_render_as_openai_harmony_renders_them(enc, reference):  # noqa: F811
    rng = random.Random(2040)
    for _ in range(300):
        tools = random_tools(rng)
        check(enc, reference, USER, tools, rng.random() < 0.5)


@pytest.mark.parametrize(
    "schema, words",
    [
        ({"anyOf": [{"type": "string"}]}, "does not cover 'anyOf'"),
        ({"$ref": "#/x"}, "does not cover '$ref'"),
        ({"type": "string", "const": "a"}, "does not cover 'const'"),
        ({"type": "integer", "examples": [1, 2]}, "examples that are strings only"),
        ({"type": "string", "enum": ["a", 1]}, "an 'enum' of strings only"),
        ({"enum": ["a"]}, "an 'enum' of strings only"),
        ({"type": "uuid"}, "does not cover the type 'uuid'"),
        ({"oneOf": [{"type": "string"}], "properties": {}}, "writes 'oneOf' without its 'properties'"),
        ({"oneOf": [{"type": "string", "title": "t"}]}, "drops the 'title' of a oneOf choice"),
        ({"oneOf": [{"type": "string", "examples": ["e"]}]}, "drops the 'examples' of a oneOf choice"),
        ({"oneOf": [{"type": "string", "description": "d"}], "description": "p"}, "beside the property's own"),
    ],
)
def test_what_openai_harmony_would_drop_is_refused_with_its_path(enc, schema, words):  # noqa: F811
    tool = {"type": "function", "function": {"name": "f", "parameters": {"type": "object", "properties": {"u": schema}}}}
    with pytest.raises(ValueError) as info:
        enc.encode_chat(USER, tools=[tool])
    assert str(info.value).startswith("tools[0]['parameters']['properties']['u']"), str(info.value)
    assert words in str(info.value)


def test_a_function_without_a_description_or_with_none_renders_none(enc):  # noqa: F811
    bare = {"type": "function", "function": {"name": "f", "parameters": {"type": "object", "properties": {}}}}
    none = {"type": "function", "function": {**bare["function"], "description": None}}
    assert enc.render_chat(USER, tools=[none]) == enc.render_chat(USER, tools=[bare])
    assert "namespace functions {\n\ntype f = " in enc.render_chat(USER, tools=[bare])
