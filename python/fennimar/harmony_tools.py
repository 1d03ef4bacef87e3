"""The "# Tools" section of a harmony developer message: function tools, given
as OpenAI-style tool dicts with JSON-schema parameters, written as the
TypeScript-like declarations of openai-harmony's rendering.

The extension module calls function_namespace() once per call of encode_chat
(or per conversation of a batch that brings its own tools) with the harmony
format. A schema feature the rendering does not cover is refused with the
tool's index rather than written some other way.
"""

from __future__ import annotations

import json

# Keys of a schema that change nothing in the rendering.
_IGNORED = {"title", "additionalProperties", "strict", "$schema", "examples", "format"}
_RENDERED = {"type", "description", "enum", "default", "properties", "required", "items"}


def function_namespace(tools) -> str:
    out = ["# Tools\n\n## functions\n\nnamespace functions {\n\n"]
    for i, tool in enumerate(tools):
        what = f"tools[{i}]"
        function = tool.get("function", tool) if isinstance(tool, dict) else None
        if not isinstance(function, dict) or not isinstance(function.get("name"), str):
            raise ValueError(f"{what}: a tool needs a name (a dict with 'function': {{'name': ...}})")
        description = function.get("description") or ""
        if not isinstance(description, str):
            raise TypeError(f"{what}: 'description' must be a str")
        for line in description.split("\n") if description else ():
            out.append(f"// {line}\n")
        parameters = function.get("parameters")
        if parameters is None:
            out.append(f"type {function['name']} = () => any;\n\n")
            continue
        _check(parameters, f"{what}['parameters']")
        out.append(f"type {function['name']} = (_: {{\n")
        out.append(_properties(parameters, "", f"{what}['parameters']"))
        out.append("}) => any;\n\n")
    out.append("} // namespace functions")
    return "".join(out)


def _check(schema, what):
    if not isinstance(schema, dict):
        raise TypeError(f"{what}: a schema must be a dict")
    unknown = set(schema) - _IGNORED - _RENDERED
    if unknown:
        raise ValueError(f"{what}: the harmony format's tool rendering does not cover {sorted(unknown)[0]!r}")


def _properties(schema, indent, what) -> str:
    required = set(schema.get("required") or ())
    out = []
    for name, prop in (schema.get("properties") or {}).items():
        where = f"{what}['properties'][{name!r}]"
        _check(prop, where)
        if prop.get("description"):
            out.append(f"{indent}// {prop['description']}\n")
        line = f"{indent}{name}{'' if name in required else '?'}: {_type(prop, indent, where)},"
        if "default" in prop:
            default = prop["default"]
            # A choice from an enum is written bare, any other value as compact JSON.
            bare = isinstance(default, str) and "enum" in prop
            line += f" // default: {default if bare else json.dumps(default, ensure_ascii=False, separators=(',', ':'))}"
        out.append(line + "\n")
    return "".join(out)


def _type(schema, indent, what) -> str:
    kind = schema.get("type")
    if "enum" in schema and kind != "string":
        # openai-harmony lists the choices of a string only (a number's enum is dropped).
        if kind in ("integer", "number"):
            return "number"
        raise ValueError(f"{what}: the harmony format's tool rendering covers an 'enum' of strings only")
    if "enum" in schema:
        return " | ".join(json.dumps(v, ensure_ascii=False) for v in schema["enum"])
    if isinstance(kind, list):
        return " | ".join(_type({**schema, "type": k}, indent, what) for k in kind)
    if kind in ("integer", "number"):
        return "number"
    if kind in ("string", "boolean", "null"):
        return kind
    if kind == "array":
        items = schema.get("items")
        if items is None:
            return "Array<any>"
        where = f"{what}['items']"
        _check(items, where)
        return _type(items, indent, where) + "[]"
    if kind == "object":
        inner = indent + "    "
        # openai-harmony repeats an object's description before its brace.
        described = f"{inner}// {schema['description']}\n" if schema.get("description") else ""
        return described + "{\n" + _properties(schema, inner, what) + inner + "}"
    if kind is None:
        return "any"
    raise ValueError(f"{what}: the harmony format's tool rendering does not cover the type {kind!r}")
