// The members people reach for when they come from tiktoken: encode_to_numpy,
// encode_ordinary_batch, decode_with_offsets, decode_tokens_bytes,
// decode_bytes_batch and a get_vocab mapping, with tiktoken's documented
// semantics. (decode_batch, decode_single_token_bytes, token_byte_values and
// the rest are bound with the other members.)

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "encode/decode.h"
#include "python/py_int_args.h"
#include "python/py_interrupt.h"
#include "python/py_text.h"
#include "python/py_tokenizer.h"

namespace fennimar {
namespace {

py::array encode_to_numpy(py::handle self_obj, const TextArg& text, const py::object& allowed_special,
                          const py::object& disallowed_special) {
    const PyTokenizer& self = built(self_obj);
    // Reads Python arguments and may raise, so it has to come before the lock is released.
    const SpecialSet allowed = checked_allowed_special(*self.tok, text.bytes, allowed_special, disallowed_special);
    auto ids = std::make_unique<std::vector<uint32_t>>();
    {
        // The block ends the release before the capsule and the array are made, since creating
        // Python objects needs the lock. text.bytes stays valid meanwhile because text.keep holds
        // its object.
        EncodeWithoutLock release;
        *ids = self.tok->encode_allowed(text.bytes, allowed);
    }
    // The array views the vector, which its base capsule owns: no copy.
    std::vector<uint32_t>* owned = ids.get();
    // The unique_ptr still owns the vector while the capsule is created, so a throw here frees it.
    // Once the capsule exists it is the owner, and ids must let go or the vector would be deleted
    // twice.
    py::capsule base(owned, [](void* p) { delete static_cast<std::vector<uint32_t>*>(p); });
    ids.release();
    return py::array_t<uint32_t>(static_cast<py::ssize_t>(owned->size()), owned->data(), base);
}

py::list encode_ordinary_batch(py::handle self_obj, const py::object& texts_obj, const py::object& num_threads) {
    PyTokenizer& self = built(self_obj);
    const uint32_t threads = static_cast<uint32_t>(int_arg(num_threads, "num_threads", 0, UINT32_MAX));
    // Both types are iterable: without this test a str \"abc\" would be encoded as three texts of
    // one character each.
    if (PyUnicode_Check(texts_obj.ptr()) || PyBytes_Check(texts_obj.ptr()))
        throw py::type_error("text must be a list of str, not a single text");
    std::vector<std::string_view> views;
    std::vector<py::object> keep;
    // views[i] and keep[i] belong together. For items made on the fly, as by a generator, keep may
    // hold the last reference while the encoder runs without the lock. Growing the vectors is
    // harmless, since the views point into the Python objects.
    for (py::handle item : py::iter(texts_obj)) {
        // Taken before the new view is added, so the size is the item's index: the third item is
        // named text[2].
        const std::string what = "text[" + std::to_string(views.size()) + "]";
        views.emplace_back();
        keep.emplace_back();
        if (!text_view(item, what, views.back(), keep.back()))
            throw py::type_error(what + " must be str or bytes, not " + std::string(Py_TYPE(item.ptr())->tp_name));
    }
    std::vector<std::vector<uint32_t>> results;
    {
        EncodeWithoutLock release;
        results = self.tok->encode_batch(views, threads, false);
    }
    py::list out(results.size());
    // PyList_SET_ITEM steals the reference, hence release(). The lists are built after the lock is
    // back.
    for (size_t i = 0; i < results.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), self.ints.to_list(results[i]).release().ptr());
    return out;
}

// The bytes of each id (KeyError for an unknown one, before anything is built).
std::vector<std::string> token_bytes(const Tokenizer& t, const std::vector<uint32_t>& ids) {
    check_ids(t, ids);
    std::vector<std::string> out(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) append_token_bytes(t, ids[i], out[i]);
    return out;
}

// Returns bytes and not str because a token may hold only part of a character.
py::list decode_tokens_bytes(py::handle self_obj, const py::object& tokens) {
    const std::vector<std::string> parts = token_bytes(*built(self_obj).tok, ids_from_object(tokens));
    py::list out(parts.size());
    for (size_t i = 0; i < parts.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), py::bytes(parts[i]).release().ptr());
    return out;
}

// The text of the ids, and for each id the index of the first character
// holding any of its bytes: where a token starts inside a character (a
// character split between tokens), that character's index.
py::tuple decode_with_offsets(py::handle self_obj, const py::object& tokens) {
    const std::vector<std::string> parts = token_bytes(*built(self_obj).tok, ids_from_object(tokens));
    std::string bytes;
    std::vector<uint64_t> offsets;
    offsets.reserve(parts.size());
    uint64_t characters = 0;  // characters that start before the end of `bytes`
    for (const std::string& part : parts) {
        // A UTF-8 continuation byte has the top bits 10, so a part that begins with one carries on
        // a character begun earlier.
        const bool starts_inside = !part.empty() && (static_cast<uint8_t>(part[0]) & 0xC0) == 0x80;
        // For parts \"a\\xC3\" and \"\\xA9b\" the first offset is 0 and the count becomes 2 (a,
        // and the lead byte of é). The second part starts inside é, so its offset is 2 - 1 = 1,
        // and the text is \"aéb\". The test for characters > 0 keeps the unsigned subtraction from
        // wrapping when the very first byte is a continuation byte. An empty part gets the current
        // count.
        offsets.push_back(starts_inside && characters > 0 ? characters - 1 : characters);
        for (const char c : part) characters += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
        bytes += part;
    }
    // Decodes the joined bytes, so characters split between tokens are whole again. Strict
    // decoding also makes the offsets hold: in valid UTF-8, the bytes counted above are exactly
    // one per character.
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (text == nullptr) throw py::error_already_set();
    return py::make_tuple(py::reinterpret_steal<py::str>(text), offsets);
}

py::list decode_bytes_batch(py::handle self_obj, const py::object& batch) {
    const PyTokenizer& self = built(self_obj);
    // Iterating either would yield characters or ints instead of id lists, so a single text is
    // refused with a clearer message.
    if (PyUnicode_Check(batch.ptr()) || PyBytes_Check(batch.ptr()))
        throw py::type_error("batch must be a sequence of id sequences");
    // Every id list is read and checked before any result is built.
    std::vector<std::vector<uint32_t>> lists;
    for (py::handle inner : py::iter(batch)) {
        lists.push_back(ids_from_object(inner));
        check_ids(*self.tok, lists.back());
    }
    py::list out(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
        std::string bytes;
        // The tokens of one list run together into a single bytes object; an empty list gives
        // empty bytes.
        for (const uint32_t id : lists[i]) append_token_bytes(*self.tok, id, bytes);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), py::bytes(bytes).release().ptr());
    }
    return out;
}

py::dict get_vocab(py::handle self_obj) {
    const Tokenizer& t = *built(self_obj).tok;
    py::dict out;
    // A base token's id is its rank plus id_offset: with an offset of 3, rank 0 has id 3. Passing
    // the length explicitly keeps zero bytes inside a token.
    for (uint32_t r = 0; r < t.vocab.base_count; ++r)
        out[py::bytes(reinterpret_cast<const char*>(t.vocab.bytes_of(r)), t.vocab.length_of(r))] = t.id_offset + r;
    // Added last, so a special token whose text equals a base token's bytes replaces that entry,
    // and the dict then has one key for the two.
    for (const auto& s : t.specials) out[py::bytes(s.text)] = s.id;
    return out;
}

}  // namespace

void register_tiktoken_members(py::class_<PyTokenizer>& cls) {
    // The bound functions take self as a plain handle, which leaves it to built() to reject an
    // object whose __init__ has not run. Default values are made once, at registration, and shared
    // between calls, so the callee must not modify them.
    cls.def("encode_to_numpy", &encode_to_numpy, py::arg("text"), py::kw_only(),
            py::arg("allowed_special") = py::set(), py::arg("disallowed_special") = "all",
            "encode() -> a uint32 numpy array (no Python int per id).");
    // The keyword is text although it takes a list; the error messages in encode_ordinary_batch
    // use the same word, so the two must change together.
    cls.def("encode_ordinary_batch", &encode_ordinary_batch, py::arg("text"), py::kw_only(),
            py::arg("num_threads") = 8, "encode_ordinary() of each text, on num_threads workers -> list of lists.");
    cls.def("decode_tokens_bytes", &decode_tokens_bytes, py::arg("tokens"),
            "The bytes of each token -> list[bytes]. Unknown ids raise KeyError.");
    cls.def("decode_with_offsets", &decode_with_offsets, py::arg("tokens"),
            "Decode -> (text, offsets): offsets[i] is the index in text of the first character holding bytes of "
            "token i. Raises UnicodeDecodeError when the tokens do not decode to valid UTF-8.");
    cls.def("decode_bytes_batch", &decode_bytes_batch, py::arg("batch"),
            "decode_bytes() of each id list -> list[bytes].");
    cls.def("get_vocab", &get_vocab,
            "Every token's bytes -> its id, the special tokens' (as UTF-8) included.");
}

}  // namespace fennimar
