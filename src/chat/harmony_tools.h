#pragma once
// The "# Tools" section of a harmony developer message: function tools, given
// as OpenAI-style tool objects with JSON-schema parameters, written as the
// TypeScript-like declarations openai-harmony renders.

#include <string>
#include <vector>

#include "chat/json_value.h"

namespace fennimar {

// The "namespace functions" block of `tools` (each {"type": "function",
// "function": {...}} or the function object itself). Throws ChatError naming
// the tool and the schema path ("tools[0]['parameters']['properties']['u']")
// for a schema the rendering would not carry whole: a keyword openai-harmony
// drops (anyOf, $ref, const, ...), non-string examples or enum members.
std::string harmony_function_namespace(const std::vector<JsonValue>& tools);

}  // namespace fennimar
