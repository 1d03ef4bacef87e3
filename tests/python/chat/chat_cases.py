"""Conversations for the chat tests: a table of named cases, and a seeded
generator of random ones. Each case says which formats can render it (Llama 3
renders one tool call per message, no reasoning and no text beside a call)."""

from __future__ import annotations

import json
import random

WEATHER_TOOL = {
    "type": "function",
    "function": {
        "name": "get_weather",
        "description": "Get the current weather in a city. Ça marche à Zürich.",
        "parameters": {
            "type": "object",
            "properties": {
                "city": {"type": "string", "description": "The city, e.g. San Francisco"},
                "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]},
            },
            "required": ["city"],
        },
    },
}
TIME_TOOL = {
    "type": "function",
    "function": {
        "name": "get_time",
        "description": "The time now in a time zone.",
        "parameters": {"type": "object", "properties": {"zone": {"type": "string"}}, "required": ["zone"]},
    },
}
TOOLS = [WEATHER_TOOL, TIME_TOOL]


def call(name, arguments, as_string=False):
    return {
        "id": f"call_{name}",
        "type": "function",
        "function": {"name": name, "arguments": json.dumps(arguments) if as_string else arguments},
    }


LONG = ("The quick brown fox jumps over the lazy dog.  \n\tdef f(x):\n        return x ** 2  # 平方\n" * 300).strip()
NON_LATIN = "Привет! 你好，世界。 مرحبا بالعالم — नमस्ते 🙂🚀 naïve café e\u0301 ｆｕｌｌ"

ALL = ("qwen3", "qwen2.5", "llama3")
NO_LLAMA = ("qwen3", "qwen2.5")
QWEN3 = ("qwen3",)

# name -> (formats, messages, tools)
CASES = {
    "one_user_message": (ALL, [{"role": "user", "content": "Hello!"}], None),
    "system_and_turns": (
        ALL,
        [
            {"role": "system", "content": "You are terse."},
            {"role": "user", "content": "What is 2+2?"},
            {"role": "assistant", "content": "4."},
            {"role": "user", "content": "And 3+3?"},
            {"role": "assistant", "content": "6."},
        ],
        None,
    ),
    "no_system_turns": (
        ALL,
        [
            {"role": "user", "content": "Hi"},
            {"role": "assistant", "content": "Hello, how can I help?"},
            {"role": "user", "content": "Tell me a joke."},
        ],
        None,
    ),
    "system_only": (ALL, [{"role": "system", "content": "Be kind."}], None),
    "text_parts": (
        ALL,
        [{"role": "user", "content": [{"type": "text", "text": "Part one. "}, {"type": "text", "text": "Two."}]}],
        None,
    ),
    "one_tool_call": (
        ALL,
        [
            {"role": "system", "content": "You can look up the weather."},
            {"role": "user", "content": "Weather in Paris?"},
            {"role": "assistant", "tool_calls": [call("get_weather", {"city": "Paris", "unit": "celsius"})]},
            {"role": "tool", "tool_call_id": "call_get_weather", "content": '{"temp": 21.5, "sky": "clear"}'},
            {"role": "assistant", "content": "It is 21.5 °C and clear in Paris."},
        ],
        TOOLS,
    ),
    "tool_call_string_arguments": (
        ALL,
        [
            {"role": "user", "content": "Time in Tokyo?"},
            {"role": "assistant", "content": None, "tool_calls": [call("get_time", {"zone": "Asia/東京"}, True)]},
            {"role": "tool", "content": "09:30"},
        ],
        TOOLS,
    ),
    "parallel_tool_calls": (
        NO_LLAMA,
        [
            {"role": "user", "content": "Weather in Oslo and the time there?"},
            {
                "role": "assistant",
                "content": "Let me check both.",
                "tool_calls": [call("get_weather", {"city": "Oslo"}), call("get_time", {"zone": "Europe/Oslo"})],
            },
            {"role": "tool", "content": "-3 and snow"},
            {"role": "tool", "content": "14:02"},
            {"role": "assistant", "content": "Snowing at -3 °C; it is 14:02."},
        ],
        TOOLS,
    ),
    "multi_step_tools": (
        QWEN3,
        [
            {"role": "user", "content": "Plan my trip."},
            {"role": "assistant", "reasoning_content": "Need weather first.", "tool_calls": [call("get_weather", {"city": "Rome"})]},
            {"role": "tool", "content": "sunny"},
            {"role": "assistant", "reasoning_content": "Now the time.", "tool_calls": [call("get_time", {"zone": "Europe/Rome"})]},
            {"role": "tool", "content": "10:00"},
        ],
        TOOLS,
    ),
    "tools_without_calls": (ALL, [{"role": "user", "content": "Just chat, please."}], TOOLS),
    "reasoning_after_last_user": (
        QWEN3,
        [
            {"role": "user", "content": "Why is the sky blue?"},
            {"role": "assistant", "reasoning_content": "\nRayleigh scattering...\n", "content": "\n\nBecause of scattering."},
        ],
        None,
    ),
    "reasoning_before_last_user": (
        QWEN3,
        [
            {"role": "user", "content": "First?"},
            {"role": "assistant", "reasoning_content": "thinking one", "content": "One."},
            {"role": "user", "content": "Second?"},
            {"role": "assistant", "thinking": "thinking two", "content": "Two."},
        ],
        None,
    ),
    "reasoning_in_content": (
        QWEN3,
        [
            {"role": "user", "content": "Q"},
            {"role": "assistant", "content": "<think>\nlet me see\n</think>\n\nA"},
        ],
        None,
    ),
    "empty_contents": (
        ALL,
        [{"role": "system", "content": ""}, {"role": "user", "content": ""}, {"role": "assistant", "content": ""}],
        None,
    ),
    "whitespace_edges": (
        ALL,
        [
            {"role": "user", "content": "  padded \n\n"},
            {"role": "assistant", "content": "\n\n  answer\u3000 "},
            {"role": "user", "content": "\u00a0\tx"},
        ],
        None,
    ),
    "non_latin": (
        ALL,
        [{"role": "user", "content": NON_LATIN}, {"role": "assistant", "content": "こんにちは、元気です。 🙂"}],
        None,
    ),
    "long_message": (ALL, [{"role": "user", "content": LONG}, {"role": "assistant", "content": LONG[:999]}], None),
}

# ---------------------------------------------------------------- random conversations

_WORDS = [
    "hello", "world", " ", "  ", "\n", "\n\n", "\t", "42", "3.14", "naïve", "Привет", "世界", "🙂", "e\u0301",
    "don't", "x=1;", "{", "}", '"quoted"', "\\", "<b>", "think", "tool", "</", "café", "\u00a0", "مرحبا", "ﬁ",
]


def _text(rng: random.Random, empty_ok=True) -> str:
    n = rng.randrange(0 if empty_ok else 1, 12)
    return "".join(rng.choice(_WORDS) for _ in range(n))


def _value(rng: random.Random, depth=0):
    kind = rng.randrange(6 if depth < 2 else 4)
    if kind == 0:
        return rng.randrange(-1000, 1000)
    if kind == 1:
        return rng.choice([0.5, 1e-7, 2.0, -3.25, 1e21])
    if kind == 2:
        return _text(rng)
    if kind == 3:
        return rng.choice([True, False, None])
    if kind == 4:
        return [_value(rng, depth + 1) for _ in range(rng.randrange(3))]
    return {_text(rng, False): _value(rng, depth + 1) for _ in range(rng.randrange(3))}


def random_conversation(rng: random.Random, fmt: str):
    """(messages, tools): a conversation `fmt` can render, with random text,
    tool calls, tool results and (qwen3) reasoning."""
    llama = fmt == "llama3"
    reasoning = fmt in ("qwen3", "harmony")
    tools = TOOLS if rng.random() < 0.4 else None
    messages = []
    if rng.random() < 0.5:
        messages.append({"role": "system", "content": _text(rng)})
    for _ in range(rng.randrange(1, 4)):
        messages.append({"role": "user", "content": _text(rng)})
        if rng.random() < 0.2:
            break
        reply = {"role": "assistant", "content": _text(rng)}
        if reasoning and rng.random() < 0.4:
            reply["reasoning_content"] = _text(rng)
        if tools and rng.random() < 0.5:
            n_calls = 1 if llama else rng.randrange(1, 3)
            reply["tool_calls"] = [
                call(rng.choice(["get_weather", "get_time"]), {"a": _value(rng)}, rng.random() < 0.5 and reasoning)
                for _ in range(n_calls)
            ]
            if llama:
                reply["content"] = ""
            messages.append(reply)
            for _ in range(n_calls):
                messages.append({"role": "tool", "content": _text(rng)})
            if rng.random() < 0.5:
                messages.append({"role": "assistant", "content": _text(rng)})
        else:
            messages.append(reply)
    if llama and tools and messages[0]["role"] == "system" and len(messages) < 2:
        tools = None
    return messages, tools
