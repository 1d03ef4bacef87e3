// Bodies of the encode family of the Python Tokenizer class.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>

#include "base/huge_page_block.h"
#include "encode/chunk.h"
#include "encode/encode_in_parts.h"
#include "encode/find_substring.h"
#include "python/py_flat_lists.h"
#include "python/py_int_args.h"
#include "python/py_interrupt.h"
#include "python/py_str_utf8.h"
#include "python/py_text.h"
#include "python/py_tokenizer.h"

namespace fennimar {
namespace {

bool is_str_all(const py::object& o) { return py::isinstance<py::str>(o) && o.cast<std::string>() == "all"; }

// Iterates any iterable; each item is converted like a text argument.
SpecialSet to_special_set(const py::object& obj, const char* name) {
    const std::string expected = std::string(name) + " must be \"all\" or a collection of str";
    PyObject* it = PyUnicode_Check(obj.ptr()) ? nullptr : PyObject_GetIter(obj.ptr());
    if (it == nullptr) {
        PyErr_Clear();
        throw py::type_error(expected + ", not " + Py_TYPE(obj.ptr())->tp_name);
    }
    SpecialSet set;
    std::string bytes;
    for (py::handle item : py::reinterpret_steal<py::iterator>(it)) {
        if (!text_bytes(item, std::string("an item of ") + name, bytes))
            throw py::type_error(expected + ", not a collection holding " + Py_TYPE(item.ptr())->tp_name);
        set.insert(bytes);
    }
    return set;
}

[[noreturn]] void raise_disallowed(const std::string& token) {
    py::str decoded = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(token.data(), static_cast<Py_ssize_t>(token.size()), "strict"));
    if (!decoded) throw py::error_already_set();
    std::string r = py::repr(decoded).cast<std::string>();
    throw py::value_error(
        "Encountered text corresponding to disallowed special token " + r +
        ".\nIf you want this text to be encoded as a special token, pass it to `allowed_special`, "
        "e.g. `allowed_special={" +
        r +
        ", ...}`.\nIf you want this text to be encoded as normal text, disable the check for this token "
        "by passing `disallowed_special=()`, or use `encode_ordinary`.");
}

// A long str read in parts is transcoded into this thread's buffer a part
// at a time: the buffer's pages are faulted in once and then serve every
// call, where a whole UTF-8 copy would be new memory each time.
constexpr size_t kPartBytes = 256 * 1024;

// Calls consume(part) for the parts of `str`'s UTF-8 form, cut at safe cuts,
// without the interpreter lock. A str holding an unpaired surrogate raises
// the TypeError a whole conversion gives (after some parts were consumed:
// callers discard what they made of them).
template <class Consume>
void for_each_str_part(const py::object& str, Consume&& consume) {
    StrUtf8Reader reader(str.ptr());
    thread_local std::string buffer;
    // Room for a part, the last step's overshoot and what follows a cut, made
    // once: growing it step by step would fault in each larger copy.
    buffer.reserve(2 * kPartBytes);
    {
        EncodeWithoutLock release;
        for_each_safe_part(
            buffer, kPartBytes, [&](std::string& out, size_t want) { return reader.append(out, want); }, consume);
    }
    // A text without safe cuts made the buffer as long as itself.
    if (buffer.capacity() > 4 * kPartBytes) std::string().swap(buffer);
    if (reader.met_surrogate()) {
        whole_text(StreamedTextArg{{}, str});  // raises the conversion's TypeError
        throw std::logic_error("a str with an unpaired surrogate converted to UTF-8");
    }
}

// Room for the ids of a text of `length` bytes; a long text's room is fresh
// memory, on huge pages where the kernel offers them.
void reserve_ids(std::vector<uint32_t>& ids, size_t length) {
    ids.reserve(id_reservation(length));
    HugePageBlock::advise(ids.data(), ids.capacity() * sizeof(uint32_t));
}

}  // namespace

SpecialSet checked_allowed_special(const Tokenizer& t, std::string_view text, const py::object& allowed_special,
                                   const py::object& disallowed_special) {
    SpecialSet allowed;
    if (is_str_all(allowed_special)) {
        for (const auto& s : t.specials) allowed.insert(s.text);
    } else if (!allowed_special.is_none()) {
        allowed = to_special_set(allowed_special, "allowed_special");
    }
    if (!disallowed_special.is_none()) {
        SpecialSet disallowed;
        if (is_str_all(disallowed_special)) {
            for (const auto& s : t.specials)
                if (!allowed.count(s.text)) disallowed.insert(s.text);
        } else {
            disallowed = to_special_set(disallowed_special, "disallowed_special");
        }
        // Checked in bytewise order, so the token reported is the smallest
        // that occurs, not the first in the text. The encoding's own tokens
        // are found in one pass over the text; any other string is searched
        // for on its own.
        if (!text.empty()) {
            std::vector<uint8_t> occurs;
            bool marked = false;
            for (const auto& d : disallowed) {
                if (d.empty() || d.size() > text.size()) continue;
                const uint32_t idx = t.special_index.find_text(d);
                bool found;
                if (idx != SpecialIndex::kNone) {
                    if (!marked) t.special_index.mark_occurring(text, occurs), marked = true;
                    found = occurs[idx] != 0;
                } else {
                    found = find_substring(text, d, 0) != std::string::npos;
                }
                if (found) raise_disallowed(d);
            }
        }
    }
    return allowed;
}

py::list PyTokenizer::encode(const TextArg& text_arg, const py::object& allowed_special,
                             const py::object& disallowed_special) {
    const std::string_view text = text_arg.bytes;
    const SpecialSet allowed = checked_allowed_special(*tok, text, allowed_special, disallowed_special);
    std::vector<uint32_t> ids;
    {
        EncodeWithoutLock release;
        ids = tok->encode_allowed(text, allowed);
    }
    return ints.to_list(ids);
}

py::list PyTokenizer::encode_ordinary(const StreamedTextArg& text) {
    std::vector<uint32_t> ids;
    if (text.str_in_parts) {
        reserve_ids(ids, static_cast<size_t>(PyUnicode_GET_LENGTH(text.str_in_parts.ptr())));
        for_each_str_part(text.str_in_parts, [&](std::string_view part) { tok->encode_ordinary(part, ids); });
        return ints.to_list(ids);
    }
    {
        EncodeWithoutLock release;
        reserve_ids(ids, text.whole.bytes.size());
        tok->encode_ordinary(text.whole.bytes, ids);
    }
    return ints.to_list(ids);
}

size_t PyTokenizer::count(const StreamedTextArg& text, const py::object& limit_obj) const {
    // A limit beyond any count is no limit.
    std::optional<size_t> limit;
    if (!limit_obj.is_none()) limit = static_cast<size_t>(int_arg(limit_obj, "limit", 0, SIZE_MAX));
    if (text.str_in_parts && !limit) {
        uint64_t total = 0;
        for_each_str_part(text.str_in_parts, [&](std::string_view part) { total += tok->count_ordinary(part); });
        return static_cast<size_t>(total);
    }
    const TextArg whole = whole_text(text);
    EncodeWithoutLock release;
    if (limit) return count_up_to(*tok, whole.bytes, *limit);
    return static_cast<size_t>(tok->count_ordinary(whole.bytes));
}

py::list PyTokenizer::encode_with_special(const TextArg& text) {
    std::vector<uint32_t> ids;
    {
        EncodeWithoutLock release;
        ids = tok->encode_with_special(text.bytes);
    }
    return ints.to_list(ids);
}

uint32_t PyTokenizer::encode_single_token(const py::object& text_or_bytes) const {
    std::string bytes;
    if (!text_bytes(text_or_bytes, "text_or_bytes", bytes))
        throw py::type_error(std::string("text_or_bytes must be str or bytes, not ") +
                             Py_TYPE(text_or_bytes.ptr())->tp_name);
    const uint32_t rank = tok->vocab.rank_of(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (rank != kNoRank) return tok->id_offset + rank;
    for (const auto& s : tok->specials)
        if (s.text == bytes) return s.id;
    throw py::key_error("bytes are not a single token in this encoding");
}

py::tuple PyTokenizer::encode_batch(const py::object& texts_obj, const py::object& threads_obj,
                                    bool with_special) const {
    const uint32_t threads = thread_count_arg(threads_obj);
    PyObject* o = texts_obj.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o))
        throw py::type_error(std::string("texts must be a sequence of str, not ") + Py_TYPE(o)->tp_name);
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(texts_obj);
    std::vector<std::string> texts(seq.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        const py::object item = seq[i];
        const std::string what = "texts[" + std::to_string(i) + "]";
        if (!text_bytes(item, what, texts[i]))
            throw py::type_error(what + " must be str or bytes, not " + std::string(Py_TYPE(item.ptr())->tp_name));
    }
    std::vector<std::vector<uint32_t>> results;
    {
        EncodeWithoutLock release;
        std::vector<std::string_view> views(texts.begin(), texts.end());
        results = tok->encode_batch(views, threads, with_special);
    }
    return py::make_tuple(flat_values(results), flat_offsets(results));
}

}  // namespace fennimar
