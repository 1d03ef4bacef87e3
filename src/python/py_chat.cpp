// encode_chat, count_chat, render_chat and encode_chat_batch: OpenAI-style
// message dicts turned into the C++ conversation model with the interpreter
// lock held, then rendered and encoded without it.
//
// JSON values (tool schemas, tool-call arguments) are written here by the
// json module, once per value, with the arguments each template's `tojson`
// passes it (json.dumps with ensure_ascii=False): that is byte for byte what
// the references write, floats, key order and escapes included, at a few
// microseconds per value.

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "chat/chat_encode.h"
#include "chat/chat_format.h"
#include "chat/harmony_tools.h"
#include "chat/json_value.h"
#include "base/quoted.h"
#include "encode/item_workers.h"
#include "python/py_flat_lists.h"
#include "python/py_int_args.h"
#include "python/py_interrupt.h"
#include "python/py_text.h"
#include "python/py_tokenizer.h"

namespace fennimar {
namespace {

// ---------------------------------------------------------------- JSON

const py::object& json_function(const char* name) {
    // Kept for the life of the process, like the json module itself.
    static py::object* dumps = new py::object(py::module_::import("json").attr("dumps"));
    static py::object* loads = new py::object(py::module_::import("json").attr("loads"));
    // Both functions are looked up on the first call, whichever is asked for. A name other than
    // "dumps" gives loads, so callers must pass one of these two.
    return std::strcmp(name, "dumps") == 0 ? *dumps : *loads;
}

// For error messages: reads the type's own name and so runs no Python code of the value's class.
std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// The UTF-8 form of a str that has one; otherwise the one-line error naming
// the field. Chat fields take str only, so the way out is to replace the
// surrogate, not to pass bytes.
std::string utf8_of(py::handle str, const std::string& what) {
    Py_ssize_t size = 0;
    // The string is built with its size, so a NUL character inside the text does not cut it short.
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(str.ptr(), &size)) return std::string(utf8, size);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();  // out of memory
    PyErr_Clear();
    const Py_ssize_t length = PyUnicode_GetLength(str.ptr());
    Py_ssize_t at = 0;
    while (at < length) {
        const Py_UCS4 c = PyUnicode_ReadChar(str.ptr(), at);
        if (c >= 0xD800 && c <= 0xDFFF) break;
        ++at;
    }
    // Stays empty if the loop finds nothing, so the message is still well formed. The text "
    // (U+D83D)" takes 9 characters and a terminator.
    char code[16] = "";
    if (at < length)
        std::snprintf(code, sizeof code, " (U+%04X)", static_cast<unsigned>(PyUnicode_ReadChar(str.ptr(), at)));
    throw py::value_error(what + ": holds an unpaired surrogate at index " + std::to_string(at) + code +
                          ", which has no UTF-8 form; replace it first (s.encode('utf-8', 'replace').decode() "
                          "writes '?' for it)");
}

std::string json_dumps(py::handle value, int indent, const std::string& what) {
    py::object text;
    try {
        // A negative indent leaves the argument out, which gives json's one-line form. Zero is
        // passed on, as to json.dumps it means line breaks without indentation.
        text = indent < 0 ? json_function("dumps")(value, py::arg("ensure_ascii") = false)
                          : json_function("dumps")(value, py::arg("ensure_ascii") = false, py::arg("indent") = indent);
    } catch (py::error_already_set& e) {
        // Whatever json.dumps raises comes out as a TypeError that names the field, including the
        // ValueError it uses for a value that contains itself.
        throw py::type_error(what + ": not JSON-serializable (" + std::string(py::str(e.value())) + ")");
    }
    // With ensure_ascii=False a lone surrogate passes through json.dumps unescaped, so it is
    // caught here and reported under the field's name.
    return utf8_of(text, what);
}

// ---------------------------------------------------------------- fields

// Whether `h` is a dict or another mapping. Lists, tuples and strs answer
// Python's mapping check too (they have __getitem__), but a message or a
// schema given as one is a mistake to name, not a mapping with missing keys.
bool is_mapping(py::handle h) {
    return PyDict_Check(h.ptr()) || (PyMapping_Check(h.ptr()) && !PySequence_Check(h.ptr()));
}

// The value of `key` in a dict (or other mapping), or null when it is missing or None.
py::object field(py::handle mapping, const char* key) {
    if (PyDict_Check(mapping.ptr())) {
        // A missing key and a key set to None both give a null object, so callers treat {"tools":
        // None} like a dict without tools.
        PyObject* v = PyDict_GetItemString(mapping.ptr(), key);  // borrowed, never raises
        return v == nullptr || v == Py_None ? py::object() : py::reinterpret_borrow<py::object>(v);
    }
    // Something that is not a mapping gives null as well, as if the key were missing. Callers that
    // want an error for it have to test is_mapping themselves.
    PyObject* v = is_mapping(mapping) ? PyMapping_GetItemString(mapping.ptr(), key) : nullptr;
    if (v == nullptr) {
        PyErr_Clear();
        return py::object();
    }
    // Unlike PyDict_GetItemString above, this lookup returns a new reference, which is taken over
    // and not counted again.
    py::object value = py::reinterpret_steal<py::object>(v);
    return value.is_none() ? py::object() : value;
}

// A str's UTF-8 bytes. `what` (a callable giving the field's name) is only
// called for the message of an error: most fields are fine, and their names
// would cost more to build than the field to read.
template <class What>
std::string str_field(py::handle value, const What& what) {
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size)) return std::string(utf8, size);
        // Cleared because utf8_of makes the same conversion again to find the offending character,
        // and it has to start without a pending error.
        PyErr_Clear();
        return utf8_of(value, what());
    }
    throw py::type_error(what() + ": must be a str, not " + type_name(value));
}

// For callers that have the name at hand. A std::string picks this overload over the template,
// since a plain function wins an equal match; the lambda then leads to the template.
std::string str_field(py::handle value, const std::string& what) {
    return str_field(value, [&] { return what; });
}

// A content: a str, or a list of text parts ({"type": "text", "text": ...} or
// plain str), joined.
template <class What>
std::string content_text(py::handle value, const What& lazy) {
    // The common case passes the callable on without building the name. A list builds it at once,
    // because the name of each part begins with it.
    if (PyUnicode_Check(value.ptr())) return str_field(value, lazy);
    const std::string what = lazy();
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
        throw py::type_error(what + ": must be a str or a list of text parts, not " + type_name(value));
    // Parts are joined with nothing between them: ["a", {"type": "text", "text": "b"}] gives "ab",
    // and an empty list gives an empty text.
    std::string out;
    size_t j = 0;
    for (py::handle part : value) {
        const std::string part_what = what + "[" + std::to_string(j++) + "]";
        if (PyUnicode_Check(part.ptr())) {
            out += str_field(part, part_what);
            continue;
        }
        const py::object type = field(part, "type");
        const py::object text = field(part, "text");
        // The fields were read before this check, which works because field gives null for what is
        // not a mapping. A part of another type, such as an image, raises and is not dropped from
        // the prompt.
        if (!is_mapping(part) || !type || !PyUnicode_Check(type.ptr()) ||
            type.cast<std::string>() != "text" || !text)
            throw py::value_error(part_what + ": only text parts ({'type': 'text', 'text': ...}) can be rendered");
        out += str_field(text, part_what + "['text']");
    }
    return out;
}

// Messages are counted from 0: message_what(2, "role") gives "message 2, 'role'".
std::string message_what(size_t i, const char* field_name) {
    return "message " + std::to_string(i) + ", '" + field_name + "'";
}

// message_what(i, field_name), built only when an error needs it.
auto lazy_what(size_t i, const char* field_name) {
    // Captures the pointer and not the text, so field_name has to outlive the callable; the
    // callers here pass string literals.
    return [i, field_name] { return message_what(i, field_name); };
}

ChatRole role_of(const std::string& role, size_t i) {
    if (role == "system") return ChatRole::system;
    if (role == "developer") return ChatRole::developer;
    if (role == "user") return ChatRole::user;
    if (role == "assistant") return ChatRole::assistant;
    // "ipython" is another name for the tool role. The message keeps the caller's spelling in
    // role_name next to the role found here.
    if (role == "tool" || role == "ipython") return ChatRole::tool;
    throw py::value_error(message_what(i, "role") + ": unknown role " + quoted(role) +
                          " (known: system, developer, user, assistant, tool)");
}

ChatToolCall tool_call(py::handle call, const ChatJsonStyle& style, const std::string& what) {
    if (!is_mapping(call)) throw py::type_error(what + ": must be a dict, not " + type_name(call));
    // Two shapes are accepted: {"id": ..., "function": {"name": ..., "arguments": ...}}, or name
    // and arguments directly in the call. In the second, the call itself serves as the function,
    // and `where` keeps the error's path in step with the shape found.
    py::object function = field(call, "function");
    std::string where = what;
    if (function) {
        where += "['function']";
        if (!is_mapping(function))
            throw py::type_error(where + ": must be a dict, not " + type_name(function));
    } else {
        function = py::reinterpret_borrow<py::object>(call);
    }
    ChatToolCall out;
    // Looked up in the outer dict in both shapes, and optional, unlike name and arguments.
    if (const py::object id = field(call, "id")) out.id = str_field(id, what + "['id']");
    const py::object name = field(function, "name");
    if (!name) throw py::value_error(where + "['name']: missing");
    out.name = str_field(name, where + "['name']");
    const py::object arguments = field(function, "arguments");
    const std::string args_what = where + "['arguments']";
    // A py::object tests true whenever it holds an object, so an empty dict passes; only a missing
    // or None value fails.
    if (!arguments) throw py::value_error(args_what + ": missing");
    if (PyUnicode_Check(arguments.ptr())) {
        py::object value;
        try {
            // Parsed even when the str is then used as given, so that text which is not JSON is
            // refused for every format.
            value = json_function("loads")(arguments);
        } catch (py::error_already_set& e) {
            throw py::value_error(args_what + ": not JSON (" + std::string(py::str(e.value())) + ")");
        }
        // Used as given, the caller's spacing survives. Otherwise the parsed value is written
        // anew, and {"a":1} becomes {"a": 1}.
        out.arguments = style.string_arguments_as_given ? str_field(arguments, args_what)
                                                         : json_dumps(value, -1, args_what);
    } else if (is_mapping(arguments)) {
        out.arguments = json_dumps(arguments, -1, args_what);
    } else {
        throw py::type_error(args_what + ": must be a dict or a JSON str, not " + type_name(arguments));
    }
    return out;
}

ChatMessage message(py::handle m, size_t i, const ChatJsonStyle& style) {
    if (!is_mapping(m))
        throw py::type_error("message " + std::to_string(i) + ": must be a dict, not " + type_name(m));
    ChatMessage out;
    // Read first because the checks on tool calls, reasoning and content below all depend on it.
    const py::object role = field(m, "role");
    if (!role) throw py::value_error(message_what(i, "role") + ": missing");
    out.role_name = str_field(role, lazy_what(i, "role"));
    out.role = role_of(out.role_name, i);

    if (const py::object calls = field(m, "tool_calls")) {
        if (!PyList_Check(calls.ptr()) && !PyTuple_Check(calls.ptr()))
            throw py::type_error(message_what(i, "tool_calls") + ": must be a list, not " + type_name(calls));
        size_t j = 0;
        for (py::handle call : calls)
            out.tool_calls.push_back(
                tool_call(call, style, message_what(i, "tool_calls") + "[" + std::to_string(j++) + "]"));
        // An empty tool_calls list passes for every role, as it makes no call.
        if (!out.tool_calls.empty() && out.role != ChatRole::assistant)
            throw py::value_error(message_what(i, "tool_calls") + ": only an assistant message makes tool calls");
    }
    // Two names for one field. Both may be present if their texts are equal. An empty str counts
    // as given, since it sets the optional.
    for (const char* key : {"reasoning_content", "thinking"}) {
        if (const py::object reasoning = field(m, key)) {
            const std::string text = str_field(reasoning, lazy_what(i, key));
            if (out.reasoning && *out.reasoning != text)
                throw py::value_error(message_what(i, key) + ": differs from the message's reasoning_content");
            out.reasoning = text;
        }
    }
    if (out.reasoning && out.role != ChatRole::assistant)
        throw py::value_error(message_what(i, out.reasoning ? "reasoning_content" : "thinking") +
                              ": only an assistant message has reasoning");
    // content=None is the same as no content, while an empty str is content and passes for every
    // role. So an assistant message with content=None is fine when it has tool calls, and a user
    // message with it raises.
    if (const py::object content = field(m, "content")) {
        out.content = content_text(content, lazy_what(i, "content"));
    } else if (out.role != ChatRole::assistant || (out.tool_calls.empty() && !out.reasoning)) {
        // Only an assistant turn of tool calls (or of reasoning alone) may have no text.
        throw py::value_error(message_what(i, "content") + ": missing");
    }
    // Stored for whichever role carries it; no check ties it to a tool message here.
    if (const py::object id = field(m, "tool_call_id")) out.tool_call_id = str_field(id, lazy_what(i, "tool_call_id"));
    return out;
}

// A JSON value (a tool schema) as a C++ tree, checked on the way: what
// json.dumps would refuse is refused here too, naming the value.
JsonValue json_value(py::handle v, const std::string& what, int depth) {
    // Deeper than any schema; keeps a self-containing list from recursing forever.
    if (depth > 200) throw py::value_error(what + ": nested too deeply");
    JsonValue out;
    PyObject* o = v.ptr();
    // Returned as constructed, so the default kind of JsonValue has to stand for null.
    if (o == Py_None) return out;
    // Must come before the integer test: Python's bool is a subclass of int, and True would
    // otherwise be written as 1.
    if (PyBool_Check(o)) {
        out.kind = JsonValue::Kind::boolean;
        out.boolean = o == Py_True;
    } else if (PyLong_Check(o)) {
        // Integers of 64 bits (signed or not) keep their digits; larger ones
        // are written as the nearest float, as openai-harmony writes them.
        int overflow = 0;
        // Three attempts, each wider: signed 64 bits, unsigned 64 bits, then double. 2**63
        // overflows the first and keeps its digits 9223372036854775808 through the second; 2**64
        // fails both and is stored as a floating-point number.
        const long long small = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0) {
            out.kind = JsonValue::Kind::integer;
            out.text = std::to_string(small);
            return out;
        }
        // The value returned on failure is also a valid result, the largest unsigned one, so only
        // PyErr_Occurred can tell them apart. A number below -2**63 fails here too and goes on to
        // the double.
        const unsigned long long big = PyLong_AsUnsignedLongLong(o);
        if (!PyErr_Occurred()) {
            out.kind = JsonValue::Kind::integer;
            out.text = std::to_string(big);
            return out;
        }
        PyErr_Clear();
        out.kind = JsonValue::Kind::number;
        out.number = PyLong_AsDouble(o);
        // PyLong_AsDouble returns -1.0 with an error set when the int is beyond the range of a
        // double, as 10**400 is.
        if (out.number == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            throw py::value_error(what + ": an integer too large for JSON");
        }
    } else if (PyFloat_Check(o)) {
        out.kind = JsonValue::Kind::number;
        out.number = PyFloat_AS_DOUBLE(o);
        // NaN and the infinities are Python floats that have no JSON form.
        if (!std::isfinite(out.number)) throw py::value_error(what + ": " + std::string(py::repr(v)) + " is not JSON");
    } else if (PyUnicode_Check(o)) {
        out.kind = JsonValue::Kind::string;
        out.text = utf8_of(v, what);
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
        out.kind = JsonValue::Kind::array;
        size_t k = 0;
        // The path grows with each level, so an error deep inside names its place: the third item
        // of a list in tools[0] gets "[2]" added to the list's own path.
        for (py::handle item : v) out.items.push_back(json_value(item, what + "[" + std::to_string(k++) + "]", depth + 1));
    } else if (PyDict_Check(o)) {
        out.kind = JsonValue::Kind::object;
        // keys and items run in parallel, keys[k] belonging to items[k] in the dict's insertion
        // order, so each turn has to push to both.
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(v)) {
            // json.dumps would write an int key as a string; here the key has to be a str already.
            if (!PyUnicode_Check(key.ptr()))
                throw py::type_error(what + ": a key must be a str, not " + type_name(key));
            out.keys.push_back(utf8_of(key, what + "'s key " + std::string(py::repr(key))));
            out.items.push_back(json_value(item, what + "[" + quoted(out.keys.back()) + "]", depth + 1));
        }
    } else {
        throw py::type_error(what + ": not JSON-serializable (" + type_name(v) + ")");
    }
    return out;
}

// ---------------------------------------------------------------- arguments

ChatFormat format_arg(const Tokenizer& t, py::handle format) {
    // Without a format the encoding's name decides. An encoding with no default raises, so the
    // caller has to choose and no template is guessed.
    if (format.is_none()) {
        if (const auto f = default_chat_format(t.name)) return *f;
        throw py::value_error("encoding " + t.name +
                              " has no chat format of its own; pass format= (qwen3, qwen2.5, llama3, harmony)");
    }
    if (!PyUnicode_Check(format.ptr())) throw py::type_error("format must be a str, not " + type_name(format));
    const std::string name = format.cast<std::string>();
    if (const auto f = chat_format_by_name(name)) return *f;
    throw py::value_error("unknown chat format " + quoted(name) + " (known: qwen3, qwen2.5, llama3, harmony, or a model name)");
}

bool bool_option(py::handle value, const char* name) {
    // Only True and False pass. Going by truth value would read the str "false" as true, since it
    // is not empty.
    if (!PyBool_Check(value.ptr()))
        throw py::type_error(std::string(name) + " must be a bool, not " + type_name(value));
    return value.ptr() == Py_True;
}

std::string str_option(py::handle value, const char* name) {
    return str_field(value, std::string("option ") + name);
}

// Used only in the error of options_arg. Neither list is derived from the other, so an option
// added there has to be added here by hand.
const char* options_of(ChatFormat f) {
    switch (f) {
        case ChatFormat::qwen3: return "enable_thinking";
        case ChatFormat::qwen25: return "none";
        case ChatFormat::llama3: return "date_string, tools_in_user_message";
        case ChatFormat::harmony: return "model_identity, knowledge_cutoff, current_date, reasoning_effort";
    }
    // Reached only with a value outside the enum. The switch has no default, so a compiler can
    // warn when a new format is left out.
    return "";
}

ChatOptions options_arg(ChatFormat f, py::handle add_generation_prompt, const py::kwargs& options) {
    ChatOptions o;
    o.add_generation_prompt = bool_option(add_generation_prompt, "add_generation_prompt");
    // Each key is accepted only together with its format: enable_thinking works for qwen3 and
    // raises TypeError for llama3, and qwen2.5 takes none at all. Misspelt keyword arguments of
    // the chat methods end up here as well, since they are collected in options.
    for (auto item : options) {
        const std::string key = utf8_of(py::str(item.first), "an option's name");
        const py::handle value = item.second;
        if (f == ChatFormat::qwen3 && key == "enable_thinking") {
            o.enable_thinking = bool_option(value, "enable_thinking");
        } else if (f == ChatFormat::llama3 && key == "date_string") {
            o.date_string = str_option(value, "date_string");
        } else if (f == ChatFormat::llama3 && key == "tools_in_user_message") {
            o.tools_in_user_message = bool_option(value, "tools_in_user_message");
        } else if (f == ChatFormat::harmony && key == "model_identity") {
            o.model_identity = str_option(value, "model_identity");
        } else if (f == ChatFormat::harmony && key == "knowledge_cutoff") {
            o.knowledge_cutoff = str_option(value, "knowledge_cutoff");
        } else if (f == ChatFormat::harmony && key == "current_date") {
            // None leaves the default in place, as if the option had not been passed. The other
            // str options refuse None.
            if (!value.is_none()) o.current_date = str_option(value, "current_date");
        } else if (f == ChatFormat::harmony && key == "reasoning_effort") {
            o.reasoning_effort = str_option(value, "reasoning_effort");
            // The value is already stored, but the exception discards o, so a wrong effort does
            // not reach the renderer.
            if (o.reasoning_effort != "low" && o.reasoning_effort != "medium" && o.reasoning_effort != "high")
                throw py::value_error("reasoning_effort must be 'low', 'medium' or 'high', not " +
                                      quoted(o.reasoning_effort));
        } else {
            throw py::type_error("the " + std::string(chat_format_name(f)) + " chat format has no option " +
                                 quoted(key) + " (its options: " + options_of(f) + ")");
        }
    }
    return o;
}

void tools_arg(py::handle tools, const ChatJsonStyle& style, Conversation& c) {
    if (tools.is_none()) return;
    if (!PyList_Check(tools.ptr()) && !PyTuple_Check(tools.ptr()))
        throw py::type_error("tools must be a list of dicts, not " + type_name(tools));
    // Set for an empty list too: c.tools is empty both for tools=[] and for tools=None, and this
    // flag is what tells them apart.
    c.tools_given = true;
    // In this style c.tools ends up with a single entry that covers all the tools; in the other it
    // gets one entry per tool, in the list's order.
    if (style.tools_as_namespace) {
        // One namespace for all the tools, written once per call.
        std::vector<JsonValue> values;
        size_t j = 0;
        for (py::handle tool : tools) {
            const std::string what = "tools[" + std::to_string(j++) + "]";
            if (!PyDict_Check(tool.ptr())) throw py::type_error(what + ": must be a dict, not " + type_name(tool));
            values.push_back(json_value(tool, what, 0));
        }
        // No namespace is written for an empty list, though tools_given stays true.
        if (values.empty()) return;
        try {
            c.tools.push_back(harmony_function_namespace(values));
        } catch (const ChatError& e) {
            // Made a py::value_error so that encode_chat_batch, which catches pybind11's own
            // exceptions, can put the conversation's number in front.
            throw py::value_error(e.what());
        }
        return;
    }
    size_t j = 0;
    for (py::handle tool : tools) {
        const std::string what = "tools[" + std::to_string(j++) + "]";
        if (!is_mapping(tool)) throw py::type_error(what + ": must be a dict, not " + type_name(tool));
        c.tools.push_back(json_dumps(tool, style.tools_indent, what));
    }
}

void messages_arg(py::handle messages, const ChatJsonStyle& style, Conversation& c) {
    // Only a list or tuple passes, so a single message dict given by mistake is named here. An
    // empty list is accepted and leaves c.messages empty.
    if (!PyList_Check(messages.ptr()) && !PyTuple_Check(messages.ptr()))
        throw py::type_error("messages must be a list of dicts, not " + type_name(messages));
    size_t i = 0;
    for (py::handle m : messages) {
        // Converting many messages takes a while: answer Ctrl-C as encoding does.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        c.messages.push_back(message(m, i++, style));
    }
}

// One call's arguments, checked and converted with the interpreter lock held.
struct ChatCall {
    ChatFormat format;
    ChatOptions options;
    ChatJsonStyle style;
};

// The order matters: the options are checked against the format, and the style follows from it.
// Changing the format of a finished ChatCall would leave the other two wrong.
ChatCall chat_call(const Tokenizer& t, py::handle format, py::handle add_generation_prompt, const py::kwargs& options) {
    ChatCall call;
    call.format = format_arg(t, format);
    call.options = options_arg(call.format, add_generation_prompt, options);
    call.style = chat_json_style(call.format);
    return call;
}

// Tools come before messages, so when both are wrong the error is about the tools. The result
// holds the converted text and no Python objects, which is what allows its use without the
// interpreter lock.
Conversation conversation_arg(const ChatCall& call, py::handle messages, py::handle tools) {
    Conversation c;
    tools_arg(tools, call.style, c);
    messages_arg(messages, call.style, c);
    return c;
}

// Renders with the interpreter lock released; a ChatError becomes ValueError.
void render(const Tokenizer& t, const ChatCall& call, const Conversation& c, ChatSegments& out) {
    try {
        render_conversation(call.format, t, c, call.options, out);
    } catch (const ChatError& e) {
        // py::value_error is an ordinary C++ exception until pybind11 translates it, so it can be
        // thrown here without the lock. Leaving the caller's block takes the lock back before the
        // Python error is made.
        throw py::value_error(e.what());
    }
}

py::array_t<uint8_t> mask_array(const std::vector<uint8_t>& mask) {
    py::array_t<uint8_t> out(static_cast<py::ssize_t>(mask.size()));
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!mask.empty()) std::memcpy(out.mutable_data(), mask.data(), mask.size());
    return out;
}

// ---------------------------------------------------------------- methods

py::object encode_chat(py::handle self, const py::object& messages, const py::object& format,
                       const py::object& tools, const py::object& add_generation_prompt, const py::object& mask,
                       const py::kwargs& options) {
    PyTokenizer& tok = built(self);
    const ChatCall call = chat_call(*tok.tok, format, add_generation_prompt, options);
    const bool want_mask = bool_option(mask, "mask");
    const Conversation c = conversation_arg(call, messages, tools);
    std::vector<uint32_t> ids;
    std::vector<uint8_t> bits;
    {
        EncodeWithoutLock release;
        // Declared after `release`, so it is freed first, while other Python threads can still
        // run.
        ChatSegments segments;
        render(*tok.tok, call, c, segments);
        // A null pointer asks for no mask; bits then stays empty and is not returned.
        encode_chat_segments(*tok.tok, segments, ids, want_mask ? &bits : nullptr);
    }
    py::list id_list = tok.ints.to_list(ids);
    // The return type is py::object and id_list is a py::list, so the move hands the reference
    // over without counting it up and down.
    if (!want_mask) return std::move(id_list);
    return py::make_tuple(id_list, mask_array(bits));
}

uint64_t count_chat(py::handle self, const py::object& messages, const py::object& format, const py::object& tools,
                    const py::object& add_generation_prompt, const py::kwargs& options) {
    PyTokenizer& tok = built(self);
    const ChatCall call = chat_call(*tok.tok, format, add_generation_prompt, options);
    const Conversation c = conversation_arg(call, messages, tools);
    // Needs no inner block, because the result is a plain number. `release` is declared after c
    // and call, so the lock is back before those two are destroyed.
    EncodeWithoutLock release;
    ChatSegments segments;
    render(*tok.tok, call, c, segments);
    return count_chat_segments(*tok.tok, segments);
}

std::string render_chat(py::handle self, const py::object& messages, const py::object& format,
                        const py::object& tools, const py::object& add_generation_prompt, const py::kwargs& options) {
    PyTokenizer& tok = built(self);
    const ChatCall call = chat_call(*tok.tok, format, add_generation_prompt, options);
    const Conversation c = conversation_arg(call, messages, tools);
    // Unlike encode_chat and count_chat, this method holds the interpreter lock all the way
    // through.
    ChatSegments segments;
    render(*tok.tok, call, c, segments);
    return chat_segments_text(*tok.tok, segments);
}

py::tuple encode_chat_batch(py::handle self, const py::object& conversations, const py::object& threads_obj,
                            const py::object& format, const py::object& tools,
                            const py::object& add_generation_prompt, const py::object& mask,
                            const py::kwargs& options) {
    PyTokenizer& tok = built(self);
    const uint32_t threads = thread_count_arg(threads_obj);
    const ChatCall call = chat_call(*tok.tok, format, add_generation_prompt, options);
    const bool want_mask = bool_option(mask, "mask");
    PyObject* o = conversations.ptr();
    // A str is a sequence and is refused by name. A dict is not one, so a single conversation dict
    // passed without a list around it also ends here.
    if (PyUnicode_Check(o) || !PySequence_Check(o))
        throw py::type_error("conversations must be a sequence of message lists, not " + type_name(conversations));
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(conversations);
    // The shared tool list is written once; a conversation given as a dict
    // ({"messages": [...], "tools": [...]}) brings its own.
    Conversation shared;
    // Outside the loop's try block, so an error in the shared tools carries no conversation
    // number: it belongs to the whole call.
    tools_arg(tools, call.style, shared);
    std::vector<Conversation> convs(seq.size());
    for (size_t i = 0; i < convs.size(); ++i) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        const py::object item = seq[i];
        try {
            if (PyDict_Check(item.ptr())) {
                const py::object messages = field(item, "messages");
                if (!messages) throw py::value_error("'messages': missing");
                const py::object own_tools = field(item, "tools");
                // Tests for an object, not for content: "tools": [] counts as the conversation's
                // own list and replaces the shared one, while a missing or None entry falls back
                // to it.
                if (own_tools) {
                    tools_arg(own_tools, call.style, convs[i]);
                } else {
                    // Both fields go together, so the conversation looks as if the shared list had
                    // been given with it. What is copied is the finished text; the schemas are not
                    // written again.
                    convs[i].tools_given = shared.tools_given;
                    convs[i].tools = shared.tools;
                }
                messages_arg(messages, call.style, convs[i]);
            } else {
                convs[i].tools_given = shared.tools_given;
                convs[i].tools = shared.tools;
                messages_arg(item, call.style, convs[i]);
            }
        } catch (py::error_already_set& e) {
            // An error already raised in Python, such as the KeyboardInterrupt from the signal
            // check in messages_arg, passes on unchanged and gets no prefix.
            throw;
        } catch (py::builtin_exception& e) {
            // "conversation 7, message 2, 'role': ..." in the exception's own type.
            const std::string what = "conversation " + std::to_string(i) + ", " + e.what();
            // The field checks throw type_error or value_error, and this keeps the two apart.
            // Another of pybind11's built-in exceptions would come out as ValueError.
            if (dynamic_cast<py::type_error*>(&e)) throw py::type_error(what);
            throw py::value_error(what);
        }
    }
    std::vector<std::vector<uint32_t>> ids(convs.size());
    // Empty when no mask is wanted, so bits[i] must not be touched then; the worker below tests
    // want_mask before it takes the address.
    std::vector<std::vector<uint8_t>> bits(want_mask ? convs.size() : 0);
    {
        EncodeWithoutLock release;
        // The workers share call, convs and the tokenizer for reading, and write only to slot i of
        // ids and bits. That keeps them apart without locks and keeps the output in input order.
        run_items_in_workers(convs.size(), threads, [&](size_t i) {
            // Kept by each worker thread from one conversation to the next, to reuse its memory.
            // This relies on render_conversation replacing whatever the previous conversation left
            // in it.
            thread_local ChatSegments segments;
            try {
                // Called directly and not through render, so that the ChatError can be given the
                // conversation's number, in the same form as the errors of the conversion loop
                // above.
                render_conversation(call.format, *tok.tok, convs[i], call.options, segments);
            } catch (const ChatError& e) {
                throw ChatError("conversation " + std::to_string(i) + ", " + e.what());
            }
            encode_chat_segments(*tok.tok, segments, ids[i], want_mask ? &bits[i] : nullptr);
        });
    }
    // One set of offsets serves both arrays, as the mask has one entry per id. Conversations of 3,
    // 0 and 2 ids give offsets 0, 3, 3, 5, so an empty one is an empty slice.
    if (want_mask) return py::make_tuple(flat_values(ids), flat_offsets(ids), flat_values(bits));
    return py::make_tuple(flat_values(ids), flat_offsets(ids));
}

}  // namespace

void register_chat_members(py::class_<PyTokenizer>& cls) {
    // ChatError is a std::invalid_argument: pybind11 shows it as ValueError.
    const char* formats = " format: 'qwen3', 'qwen2.5', 'llama3', 'harmony' or a model name; default from the encoding.";
    // The joined docstring is a temporary that lives until the end of this statement, which is
    // enough because pybind11 copies the text. The template options have no py::arg: they arrive
    // through **options and are checked in options_arg.
    cls.def("encode_chat", &encode_chat, py::arg("messages"), py::kw_only(), py::arg("format") = py::none(),
            py::arg("tools") = py::none(), py::arg("add_generation_prompt") = false, py::arg("mask") = false,
            (std::string("Encode a conversation (OpenAI-style message dicts) as its model's chat template renders "
                         "it -> ids, or (ids, uint8 numpy mask) with mask=True (1: a token the assistant "
                         "produces). Structural tokens are emitted as ids; message text is always ordinary text, "
                         "so a user typing a special token's text never makes a control token.") +
             formats + " Options (keyword): qwen3 enable_thinking; llama3 date_string, tools_in_user_message; "
                       "harmony model_identity, knowledge_cutoff, current_date, reasoning_effort.")
                .c_str());
    cls.def("count_chat", &count_chat, py::arg("messages"), py::kw_only(), py::arg("format") = py::none(),
            py::arg("tools") = py::none(), py::arg("add_generation_prompt") = false,
            "len(encode_chat(...)), keeping no ids.");
    cls.def("render_chat", &render_chat, py::arg("messages"), py::kw_only(), py::arg("format") = py::none(),
            py::arg("tools") = py::none(), py::arg("add_generation_prompt") = false,
            "The text encode_chat encodes, special tokens written out (for reading: encoding it again with "
            "specials allowed would turn special-token text inside messages into control tokens).");
    cls.def("encode_chat_batch", &encode_chat_batch, py::arg("conversations"), py::kw_only(),
            py::arg("threads") = 0, py::arg("format") = py::none(), py::arg("tools") = py::none(),
            py::arg("add_generation_prompt") = false, py::arg("mask") = false,
            "encode_chat for many conversations (each a message list, or a dict with 'messages' and its own "
            "'tools') on up to `threads` threads -> (ids uint32[], offsets int64[]) or, with mask=True, "
            "(ids, offsets, mask uint8[]); conversation i is ids[offsets[i]:offsets[i+1]], its mask the same "
            "slice of mask.");
}

}  // namespace fennimar
