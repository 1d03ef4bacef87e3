// openai-harmony's rendering of function tools, rule by rule:
// - a function's description goes before its type, one "// " line per line
//   (lines end at "\n" or "\r\n"; no line after a final newline);
// - "type NAME = (_: T) => any;" with T the parameters' type, or
//   "type NAME = () => any;" without parameters;
// - an object is "{", one line per property, "}" with the properties one
//   level (four spaces) in; a described object repeats its description on a
//   comment line before the brace;
// - a property's comment lines come first: its title and an empty "//" line,
//   its description, its examples ("// Examples:" and one "// - "x"" each);
//   then "name?: T," ("?" unless required) and " // default: V" (a string V
//   bare when the property has an enum, quoted otherwise; other values as
//   compact JSON);
// - a property with oneOf lists its variants on lines of their own
//   (" | T", then " // " and the variant's description and "default: V"
//   when it has them, V written as a property's default in a property's
//   own oneOf, elsewhere a choice from an enum as JSON), its examples before its description and its default
//   as one more comment line; the variants' objects sit three spaces in;
// - strings, numbers (integer too), booleans, null, arrays as "T[]" (an
//   array without items "Array<any>"), string enums as "a" | "b",
//   `nullable: true` as " | null" unless the type's text holds "null"
//   already (not for array items), type lists joined with " | ";
// - titles and descriptions are written as they are, newlines included
//   (only a function's description is split into lines).
// A keyword that rendering drops (anyOf, allOf, $ref, const, ...), a value
// it loses (a non-string example or enum member) or a text it leaves out (a
// oneOf choice's title or examples, the choices' descriptions beside the
// property's own) is refused; metadata
// that changes nothing of a call (format, additionalProperties, strict,
// $schema) is let through unwritten, as openai-harmony lets it through.

#include "chat/harmony_tools.h"

#include <string_view>

#include "chat/conversation.h"
#include "base/quoted.h"

namespace fennimar {
namespace {

using Kind = JsonValue::Kind;

constexpr std::string_view kRendered[] = {"type",     "description", "title", "examples", "enum",    "default",
                                          "properties", "required",  "items", "nullable", "oneOf"};
constexpr std::string_view kUnwritten[] = {"format", "additionalProperties", "strict", "$schema"};

[[noreturn]] void refuse(const std::string& where, const std::string& what) {
    throw ChatError(where + ": " + what);
}

template <size_t N>
bool listed(std::string_view key, const std::string_view (&list)[N]) {
    for (std::string_view k : list)
        if (k == key) return true;
    return false;
}

const std::string* str_member(const JsonValue& schema, std::string_view key, const std::string& where) {
    const JsonValue* v = schema.find(key);
    if (v == nullptr) return nullptr;
    if (!v->is(Kind::string)) refuse(where, "'" + std::string(key) + "' must be a str");
    return &v->text;
}

class ToolWriter {
public:
    std::string out;

    void function(const JsonValue& tool, const std::string& where) {
        const JsonValue* function = tool.is(Kind::object) ? tool.find("function") : nullptr;
        if (function == nullptr) function = &tool;
        const JsonValue* name = function->find("name");
        if (!function->is(Kind::object) || name == nullptr || !name->is(Kind::string))
            refuse(where, "a tool needs a name (a dict with 'function': {'name': ...})");
        // A function's description may be None, as OpenAI's tool dicts allow.
        const JsonValue* described = function->find("description");
        if (described != nullptr && !described->is(Kind::null))
            if (const std::string* description = str_member(*function, "description", where))
                description_lines(*description);
        const JsonValue* parameters = function->find("parameters");
        if (parameters == nullptr || parameters->is(Kind::null)) {
            out += "type " + name->text + " = () => any;\n\n";
            return;
        }
        const std::string type = type_of(*parameters, "", false, where + "['parameters']");
        out += "type " + name->text + " = (_: " + type + ") => any;\n\n";
    }

private:
    void description_lines(std::string_view text) {
        while (!text.empty()) {
            const size_t newline = text.find('\n');
            std::string_view line = text.substr(0, newline);
            if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            out += "// ";
            out += line;
            out += '\n';
            text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        }
    }

    static void check(const JsonValue& schema, const std::string& where) {
        if (!schema.is(Kind::object)) refuse(where, "a schema must be a dict");
        for (const std::string& key : schema.keys)
            if (!listed(key, kRendered) && !listed(key, kUnwritten))
                refuse(where, "the harmony format's tool rendering does not cover " + quoted(key));
        if (const JsonValue* n = schema.find("nullable"); n != nullptr && !n->is(Kind::boolean))
            refuse(where, "'nullable' must be a bool");
        if (schema.find("oneOf") != nullptr)
            for (const char* beside : {"properties", "items", "enum"})
                if (schema.find(beside) != nullptr)
                    refuse(where, "the harmony format's tool rendering writes 'oneOf' without its '" +
                                      std::string(beside) + "'");
    }

    static bool nullable(const JsonValue& schema) {
        const JsonValue* n = schema.find("nullable");
        return n != nullptr && n->boolean;
    }

    // A type name of a "type" string or list.
    static std::string scalar_name(const std::string& kind, const std::string& where) {
        if (kind == "integer" || kind == "number") return "number";
        if (kind == "string" || kind == "boolean" || kind == "null") return kind;
        refuse(where, "the harmony format's tool rendering does not cover the type " + quoted(kind));
    }

    // The type of `schema`, with `indent` the indentation of an object's
    // properties (and of the comment before its brace).
    std::string type_of(const JsonValue& schema, const std::string& indent, bool with_null, const std::string& where) {
        check(schema, where);
        const JsonValue* variants = schema.find("oneOf");
        const JsonValue* kind = schema.find("type");
        const JsonValue* choices = schema.find("enum");
        std::string type;
        if (variants != nullptr) {
            type = one_of(*variants, indent, where, false);
        } else if (kind == nullptr) {
            if (choices != nullptr) refuse(where, "the harmony format's tool rendering covers an 'enum' of strings only");
            type = "any";
        } else if (kind->is(Kind::array)) {
            if (choices != nullptr) refuse(where, "the harmony format's tool rendering covers an 'enum' of strings only");
            for (size_t k = 0; k < kind->items.size(); ++k) {
                const JsonValue& each = kind->items[k];
                if (!each.is(Kind::string)) refuse(where + "['type']", "must be a str or a list of str");
                type += (k > 0 ? " | " : "") + scalar_name(each.text, where);
            }
        } else if (!kind->is(Kind::string)) {
            refuse(where + "['type']", "must be a str or a list of str");
        } else if (kind->text == "array") {
            type = array_of(schema, indent, where);
        } else if (kind->text == "object") {
            type = object_of(schema, indent, where);
        } else if (kind->text == "null") {
            type = "any";  // openai-harmony's word for a lone null type
        } else {
            type = scalar_name(kind->text, where);
            if (choices != nullptr && kind->text == "string") type = string_enum(*choices, where);
            else if (choices != nullptr && type != "number")
                refuse(where, "the harmony format's tool rendering covers an 'enum' of strings only");
        }
        // openai-harmony adds the null only to a type whose text has none
        // yet, wherever it sits (a nested property's " | null" counts).
        if (with_null && nullable(schema) && type.find("null") == std::string::npos) type += " | null";
        return type;
    }

    static std::string string_enum(const JsonValue& choices, const std::string& where) {
        if (!choices.is(Kind::array) || choices.items.empty())
            refuse(where + "['enum']", "must be a non-empty list");
        std::string type;
        for (const JsonValue& choice : choices.items) {
            if (!choice.is(Kind::string))
                refuse(where + "['enum']", "the harmony format's tool rendering covers an 'enum' of strings only");
            type += (type.empty() ? "\"" : " | \"") + choice.text + "\"";
        }
        return type;
    }

    // `property_level`: the oneOf of a property itself, whose choices write a
    // default as a property does; elsewhere a default is compact JSON.
    std::string one_of(const JsonValue& variants, const std::string& indent, const std::string& where,
                       bool property_level) {
        if (!variants.is(Kind::array) || variants.items.empty())
            refuse(where + "['oneOf']", "must be a non-empty list of schemas");
        std::string type;
        for (size_t k = 0; k < variants.items.size(); ++k) {
            const JsonValue& variant = variants.items[k];
            const std::string at = where + "['oneOf'][" + std::to_string(k) + "]";
            for (const char* dropped : {"title", "examples"})
                if (variant.is(Kind::object) && variant.find(dropped) != nullptr)
                    refuse(at, "the harmony format's tool rendering drops the '" + std::string(dropped) +
                                   "' of a oneOf choice");
            type += "\n" + indent + " | " + type_of(variant, indent + "   ", true, at);
            // A variant's description and default share one trailing comment.
            const std::string* description = str_member(variant, "description", where);
            const JsonValue* default_value = variant.find("default");
            if (default_value != nullptr)
                type += " // " + (description != nullptr ? *description + " " : std::string()) + "default: " +
                        (property_level ? default_text(variant, *default_value) : choice_default(variant, *default_value));
            else if (description != nullptr)
                type += " // " + *description;
        }
        return type;
    }

    std::string array_of(const JsonValue& schema, const std::string& indent, const std::string& where) {
        const JsonValue* items = schema.find("items");
        if (items == nullptr) return "Array<any>";
        return type_of(*items, indent, false, where + "['items']") + "[]";
    }

    std::string object_of(const JsonValue& schema, const std::string& indent, const std::string& where) {
        std::string type;
        if (const std::string* description = str_member(schema, "description", where))
            type += indent + "// " + *description + "\n";
        type += "{\n";
        type += properties(schema, indent, where);
        type += indent + "}";
        return type;
    }

    std::string properties(const JsonValue& schema, const std::string& indent, const std::string& where) {
        const JsonValue* properties = schema.find("properties");
        if (properties == nullptr) return "";
        if (!properties->is(Kind::object)) refuse(where + "['properties']", "must be a dict");
        const JsonValue* required = schema.find("required");
        if (required != nullptr && !required->is(Kind::array)) refuse(where + "['required']", "must be a list");
        auto is_required = [&](const std::string& name) {
            if (required != nullptr)
                for (const JsonValue& r : required->items)
                    if (r.is(Kind::string) && r.text == name) return true;
            return false;
        };
        std::string text;
        for (size_t k = 0; k < properties->keys.size(); ++k) {
            const std::string& name = properties->keys[k];
            const JsonValue& property = properties->items[k];
            const std::string at = where + "['properties'][" + quoted(name) + "]";
            check(property, at);
            const std::string* title = str_member(property, "title", at);
            const std::string* description = str_member(property, "description", at);
            const std::string examples = examples_of(property, indent, at);
            const JsonValue* default_value = property.find("default");
            const std::string label = indent + name + (is_required(name) ? "" : "?") + ":";
            if (title != nullptr) text += indent + "// " + *title + "\n" + indent + "//\n";
            if (const JsonValue* variants = property.find("oneOf")) {
                if (description != nullptr && variants->is(Kind::array))
                    for (const JsonValue& variant : variants->items)
                        if (variant.find("description") != nullptr)
                            refuse(at, "the harmony format's tool rendering drops the descriptions of oneOf "
                                       "choices beside the property's own");
                text += examples;
                if (description != nullptr) text += indent + "// " + *description + "\n";
                if (default_value != nullptr)
                    text += indent + "// default: " + default_text(property, *default_value) + "\n";
                text += label + one_of(*variants, indent, at, true) + "\n" + indent + ",\n";
                continue;
            }
            if (description != nullptr) text += indent + "// " + *description + "\n";
            text += examples;
            text += label + " " + type_of(property, indent + "    ", true, at) + ",";
            if (default_value != nullptr) text += " // default: " + default_text(property, *default_value);
            text += "\n";
        }
        return text;
    }

    static std::string examples_of(const JsonValue& schema, const std::string& indent, const std::string& where) {
        const JsonValue* examples = schema.find("examples");
        if (examples == nullptr) return "";
        if (!examples->is(Kind::array)) refuse(where + "['examples']", "must be a list");
        if (examples->items.empty()) return "";
        std::string text = indent + "// Examples:\n";
        for (const JsonValue& example : examples->items) {
            if (!example.is(Kind::string))
                refuse(where + "['examples']", "the harmony format's tool rendering covers examples that are strings only");
            text += indent + "// - \"" + example.text + "\"\n";
        }
        return text;
    }

    // The default of a oneOf choice outside a property's own oneOf: a choice
    // from an enum as JSON, any other string quoted as it is, other values
    // as compact JSON.
    static std::string choice_default(const JsonValue& schema, const JsonValue& value) {
        if (!value.is(Kind::string) || schema.find("enum") != nullptr) return compact_json(value);
        return "\"" + value.text + "\"";
    }

    // A choice from an enum is written bare, any other string quoted, any
    // other value as compact JSON.
    static std::string default_text(const JsonValue& schema, const JsonValue& value) {
        if (!value.is(Kind::string)) return compact_json(value);
        if (schema.find("enum") != nullptr) return value.text;
        return "\"" + value.text + "\"";
    }
};

}  // namespace

std::string harmony_function_namespace(const std::vector<JsonValue>& tools) {
    ToolWriter writer;
    writer.out = "# Tools\n\n## functions\n\nnamespace functions {\n\n";
    for (size_t i = 0; i < tools.size(); ++i) writer.function(tools[i], "tools[" + std::to_string(i) + "]");
    writer.out += "} // namespace functions";
    return writer.out;
}

}  // namespace fennimar
