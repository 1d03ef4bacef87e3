// Working within a token budget: token offsets, chunks, truncation and a
// streaming decoder, registered on the Tokenizer class.

#include <pybind11/stl.h>

#include "encode/chunk.h"
#include "encode/decode.h"
#include "encode/item_workers.h"
#include "encode/token_offsets.h"
#include "encode/utf8_tail.h"
#include "python/py_built.h"
#include "python/py_int_args.h"
#include "python/py_interrupt.h"
#include "python/py_text.h"
#include "python/py_tokenizer.h"

namespace fennimar {
namespace {

// A text argument as UTF-8 bytes, remembering whether the caller passed a
// str (positions are then code point indices) or bytes (byte indices).
struct IndexedText {
    std::string_view bytes;
    py::object keep;  // the object `bytes` views
    // True for a str alone; positions in bytes and in a bytearray are both byte indices.
    bool is_str = false;
};

// Records the type of the original object, which the bytes alone cannot tell: "é" is one position
// long as a str and two as bytes. The name in `what` goes into the error, for instance texts[3]
// from chunk_batch.
IndexedText indexed_text(py::handle obj, const std::string& what) {
    IndexedText arg;
    if (!text_view(obj, what, arg.bytes, arg.keep))
        throw py::type_error(what + " must be str, bytes or bytearray, not " + Py_TYPE(obj.ptr())->tp_name);
    arg.is_str = PyUnicode_Check(obj.ptr());
    return arg;
}

// A token count argument: larger than any text can need is taken as the
// largest 32-bit count.
uint32_t count_arg(const py::handle& obj, const char* name, long long least) {
    // The upper bound passed to int_arg is the largest uint32_t, so the cast loses nothing.
    // `least` is 1 for max_tokens and 0 for overlap.
    return static_cast<uint32_t>(int_arg(obj, name, least, 0xFFFFFFFFu));
}

// Once made by budget_args, max_tokens is at least 1 and overlap is below it, so a chunk has room
// for at least one token beyond those it repeats.
struct Budget {
    uint32_t max_tokens, overlap;
};

Budget budget_args(const py::handle& max_tokens, const py::handle& overlap) {
    Budget b{count_arg(max_tokens, "max_tokens", 1), count_arg(overlap, "overlap", 0)};
    // Equality is refused too: max_tokens=8 takes an overlap of 7 but not of 8, and max_tokens=1
    // takes only 0.
    if (b.overlap >= b.max_tokens)
        throw py::value_error("overlap must be smaller than max_tokens, got overlap=" + std::to_string(b.overlap) +
                              " and max_tokens=" + std::to_string(b.max_tokens));
    return b;
}

// Spans in the caller's units: code point indices for a str, byte indices
// for bytes.
py::list span_list(const IndexedText& text, const std::vector<ByteSpan>& spans) {
    // Begins and ends are converted as separate lists so that each is in order even when chunks
    // overlap: spans (0, 10) and (7, 15) give 0, 7 and 10, 15, where one mixed list would step
    // back from 10 to 7.
    std::vector<uint64_t> begins(spans.size()), ends(spans.size());
    for (size_t i = 0; i < spans.size(); ++i) begins[i] = spans[i].begin, ends[i] = spans[i].end;
    // For the str "é!" the byte span (0, 3) becomes (0, 2), since "é" takes two bytes. For bytes
    // the positions are already in the caller's unit.
    if (text.is_str) {
        byte_to_char_positions(text.bytes, begins);
        byte_to_char_positions(text.bytes, ends);
    }
    py::list out(spans.size());
    // py::list(n) starts with empty slots, and PyList_SET_ITEM takes over the reference without
    // dropping an old value. So each slot is filled exactly once, with a reference that release()
    // has given up.
    for (size_t i = 0; i < spans.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), py::make_tuple(begins[i], ends[i]).release().ptr());
    return out;
}

py::tuple encode_with_offsets(py::handle self_obj, const py::object& text_obj, const py::object& allowed_special,
                              const py::object& disallowed_special) {
    PyTokenizer& self = built(self_obj);
    const IndexedText text = indexed_text(text_obj, "text");
    // Reads Python arguments, so it has to run before the lock is given up; the resulting set is
    // then used without it.
    const SpecialSet allowed = checked_allowed_special(*self.tok, text.bytes, allowed_special, disallowed_special);
    std::vector<uint32_t> ids;
    std::vector<uint64_t> offsets;
    {
        EncodeWithoutLock release;
        ids = self.tok->encode_allowed(text.bytes, allowed);
        // Gets the same ids and the same allowed set as the encoding, as it has to match the
        // tokens to the text they came from. The unit is chosen here, so the offsets need no
        // conversion afterwards.
        offsets = token_starts(*self.tok, text.bytes, ids, &allowed,
                               text.is_str ? PositionUnit::code_points : PositionUnit::bytes);
    }
    py::list id_list = self.ints.to_list(ids);
    // Offsets never decrease, so the last is the largest and testing it covers them all. The test
    // for empty comes first because back() on an empty vector is undefined.
    if (offsets.empty() || offsets.back() <= 0xFFFFFFFFu) {
        // The usual case: offsets share the cache of small int objects with the ids.
        const std::vector<uint32_t> narrow(offsets.begin(), offsets.end());
        return py::make_tuple(id_list, self.ints.to_list(narrow));
    }
    py::list offset_list(offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) {
        PyObject* v = PyLong_FromUnsignedLongLong(offsets[i]);
        // Throwing here drops the half-filled list, which is allowed: its remaining slots are
        // null, and a list skips those when it is freed.
        if (!v) throw py::error_already_set();
        PyList_SET_ITEM(offset_list.ptr(), static_cast<Py_ssize_t>(i), v);
    }
    return py::make_tuple(id_list, offset_list);
}

// The spans are found in byte positions without the lock and turned into Python pairs once it is
// back. text.keep holds the object meanwhile, so other Python threads dropping their references
// cannot free the bytes being read.
py::list chunk(py::handle self_obj, const py::object& text_obj, const py::object& max_tokens,
               const py::object& overlap) {
    PyTokenizer& self = built(self_obj);
    const Budget b = budget_args(max_tokens, overlap);
    const IndexedText text = indexed_text(text_obj, "text");
    std::vector<ByteSpan> spans;
    {
        EncodeWithoutLock release;
        spans = chunk_spans(*self.tok, text.bytes, b.max_tokens, b.overlap);
    }
    return span_list(text, spans);
}

py::list chunk_batch(py::handle self_obj, const py::object& texts_obj, const py::object& max_tokens,
                     const py::object& overlap, const py::object& threads_obj) {
    PyTokenizer& self = built(self_obj);
    const Budget b = budget_args(max_tokens, overlap);
    const uint32_t threads = thread_count_arg(threads_obj);
    // A str can be iterated as well and would be taken as a batch of one-character texts.
    if (PyUnicode_Check(texts_obj.ptr()) || PyBytes_Check(texts_obj.ptr()))
        throw py::type_error("texts must be a sequence of texts, not a single text");
    std::vector<IndexedText> texts;
    // Takes an iterable of unknown length, a generator included, since each IndexedText holds its
    // own object. The size before the push is the item's index, used in the error.
    for (py::handle item : py::iter(texts_obj))
        texts.push_back(indexed_text(item, "texts[" + std::to_string(texts.size()) + "]"));
    // Sized before the workers start: each item writes only its own slot, so no locking is needed
    // and the results stay in input order whichever finishes first.
    std::vector<std::vector<ByteSpan>> spans(texts.size());
    {
        EncodeWithoutLock release;
        // Runs on worker threads without the interpreter lock, so the lambda may read the byte
        // views but must not touch the Python objects in keep.
        run_items_in_workers(texts.size(), threads, [&](size_t i) {
            spans[i] = chunk_spans(*self.tok, texts[i].bytes, b.max_tokens, b.overlap);
        });
    }
    py::list out(texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), span_list(texts[i], spans[i]).release().ptr());
    return out;
}

py::object truncate(py::handle self_obj, const py::object& text_obj, const py::object& max_tokens) {
    PyTokenizer& self = built(self_obj);
    const uint32_t max = count_arg(max_tokens, "max_tokens", 1);
    const IndexedText text = indexed_text(text_obj, "text");
    // A vector of one, because byte_to_char_positions converts a list of positions in place.
    std::vector<uint64_t> end(1);
    {
        EncodeWithoutLock release;
        end[0] = truncated_length(*self.tok, text.bytes, max);
        // Needs only the bytes, so this scan of the text is done while the lock is still released.
        if (text.is_str) byte_to_char_positions(text.bytes, end);
    }
    // Slicing a bytearray would give another bytearray, so the bytes are built from the view.
    // end[0] is still a byte count here, as is_str is false.
    if (PyByteArray_Check(text_obj.ptr())) return py::bytes(text.bytes.data(), end[0]);
    // Slicing the caller's own object keeps its type, and end[0] is already in its unit: cutting
    // "é!" after two bytes gives end[0] = 1 and text[:1] = "é".
    PyObject* prefix = PySequence_GetSlice(text_obj.ptr(), 0, static_cast<Py_ssize_t>(end[0]));
    if (!prefix) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(prefix);
}

// Decodes ids as they arrive; see the docstring registered below.
class StreamDecoder {
public:
    // tokenizer: a Python Tokenizer, kept alive while the decoder lives.
    StreamDecoder(py::object tokenizer, std::string errors)
        : owner_(std::move(tokenizer)), tok_(tokenizer_of(owner_)), errors_(std::move(errors)) {}

    // Puts the new bytes behind those held back, returns the text up to the last complete
    // character and keeps the rest. For the three bytes of "€", E2 82 AC, a push that brings E2 82
    // returns an empty str and holds both; the push that brings AC returns "€".
    py::str push(const py::object& ids_obj) {
        const std::vector<uint32_t> ids = ids_from_object(ids_obj);
        // Nothing changes until every id is known and the text is decoded.
        std::string bytes = pending_;
        // The size is asked for first so that the buffer grows once and write_decoded can fill it
        // in place, right behind the bytes held back.
        const size_t size = decoded_size(tok_, ids.data(), ids.size());
        bytes.resize(pending_.size() + size);
        write_decoded(tok_, ids.data(), ids.size(), bytes.data() + pending_.size(), size);
        const size_t ready = complete_utf8_length(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        // Can throw, for instance when errors is "strict" and the bytes are not UTF-8. pending_ is
        // replaced only after it, so a failed push can be followed by another as if it had not
        // happened.
        py::str text = decode(bytes.data(), ready);
        pending_.assign(bytes, ready, std::string::npos);
        return text;
    }

    // Decodes the unfinished tail as it stands and leaves it to errors_ what becomes of it. If
    // that raises, clear() is not reached and the bytes stay held back.
    py::str flush() {
        py::str text = decode(pending_.data(), pending_.size());
        pending_.clear();
        return text;
    }

    py::bytes pending() const { return py::bytes(pending_); }

private:
    // Static, because the constructor calls it while the members are still being set up.
    static const Tokenizer& tokenizer_of(const py::object& obj) { return *built(obj).tok; }

    py::str decode(const char* bytes, size_t size) const {
        // errors_ is passed to CPython as the name of an error handler; the constructor takes the
        // name without checking it.
        PyObject* s = PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(size), errors_.c_str());
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(s);
    }

    // Declared before tok_, which is initialized from it: members are set up in the order of their
    // declaration, whatever the initializer list says.
    py::object owner_;  // keeps the Tokenizer, and so tok_, alive
    const Tokenizer& tok_;
    std::string errors_;
    std::string pending_;  // an incomplete last character, held back
};

}  // namespace

void register_budget_members(py::module_& m, py::class_<PyTokenizer>& cls) {
    // Members reach the decoder through built_instance (see py_built.h).
    auto decoder = [](py::handle self) -> StreamDecoder& {
        return built_instance<StreamDecoder>(self, "fennimar.StreamDecoder",
                                             "create one with Tokenizer.stream_decoder()");
    };
    // Registered before Tokenizer.stream_decoder is bound below, which returns this type.
    py::class_<StreamDecoder>(m, "StreamDecoder")
        .def(py::init<py::object, std::string>(), py::arg("tokenizer"), py::arg("errors") = "replace")
        .def(
            "push", [decoder](py::handle self, const py::object& ids) { return decoder(self).push(ids); },
            py::arg("ids"),
            "Decode more ids -> str. Returns only complete characters; an incomplete UTF-8 character at the "
            "end is held back until the ids that complete it arrive. Unknown ids raise KeyError and leave the "
            "decoder as it was.")
        .def(
            "flush", [decoder](py::handle self) { return decoder(self).flush(); },
            "Decode what is held back (per `errors`: an unfinished character becomes U+FFFD under 'replace') "
            "and start afresh.")
        .def_property_readonly(
            "pending", [decoder](py::handle self) { return decoder(self).pending(); },
            "The bytes held back: the start of a character not yet complete.");

    cls.def("encode_with_offsets", &encode_with_offsets, py::arg("text"), py::kw_only(),
            py::arg("allowed_special") = py::set(), py::arg("disallowed_special") = "all",
            "Encode like encode() -> (ids, offsets), two lists of equal length; offsets[i] is where token i "
            "begins in text, as an index into text (code points for a str, bytes for bytes). A token that begins "
            "inside a multi-byte character (a byte-level token) gets that character's index, so offsets never "
            "decrease. For an encoding that normalizes (NFC), offsets refer to the text as passed: a token "
            "inside a stretch that normalization rewrote gets the stretch's start. allowed_special and "
            "disallowed_special act and raise exactly as in encode().");
    cls.def("chunk", &chunk, py::arg("text"), py::arg("max_tokens"), py::arg("overlap") = 0,
            "Cut text into chunks of at most max_tokens tokens -> list of (start, end) index pairs (code points "
            "for a str, bytes for bytes) into text. Chunks end where the text's pieces end (no word is split) and "
            "are as long as they can be: text[start:end] encodes on its own (as encode_ordinary) to at most "
            "max_tokens ids, and the next piece would not fit. A piece longer than max_tokens tokens is cut "
            "between its tokens; a chunk holds at least one character. With overlap=0 the chunks tile the text; "
            "with overlap=k the next chunk starts at the start of the previous chunk's k-th last token (moved "
            "back to a piece boundary when one lies after the previous start), unless it could then not reach "
            "past the previous chunk: then it starts where that one ends. Special-token strings count as "
            "plain text. ValueError for max_tokens < 1 or overlap not in [0, max_tokens).");
    cls.def("chunk_batch", &chunk_batch, py::arg("texts"), py::arg("max_tokens"), py::arg("overlap") = 0,
            py::arg("threads") = 0,
            "chunk() for many texts on up to `threads` threads (0: one per core), without the interpreter lock "
            "-> list of span lists, in order.");
    cls.def("truncate", &truncate, py::arg("text"), py::arg("max_tokens"),
            "The longest prefix of text that encodes to at most max_tokens ids, ending where the text's pieces "
            "end (text[:end] of chunk(text, max_tokens)[0]); the whole text when it fits; empty when the first "
            "character alone needs more than max_tokens ids. Never ends inside a character, for bytes too. Same "
            "type as text (bytes for a bytearray).");
    // Takes self as a Python object rather than a C++ reference, because the decoder has to hold a
    // reference to the tokenizer itself.
    cls.def(
        "stream_decoder", [](py::object self, const std::string& errors) { return StreamDecoder(self, errors); },
        py::arg("errors") = "replace",
        "A decoder for ids that arrive a few at a time: push(ids) returns the text of the complete characters so "
        "far, flush() the rest. Any grouping of the pushes, then flush(), gives decode(all_ids, errors); text "
        "that decodes cleanly never shows U+FFFD on the way.");
}

}  // namespace fennimar
