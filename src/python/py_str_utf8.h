#pragma once
// The UTF-8 form of a str, read a part at a time from the str's own code
// points. Converting a long str whole (PyUnicode_AsUTF8AndSize) allocates a
// copy as long as the text, faults in every page of it, and leaves it cached
// in the str for the str's lifetime; the methods that read a text once from
// start to end take it in parts instead (see encode/encode_in_parts.h).

#include <Python.h>

#include <cstddef>
#include <string>

namespace fennimar {

class StrUtf8Reader {
public:
    // Needs the interpreter lock; the other members do not, as long as the
    // caller keeps the str alive (a str never changes).
    explicit StrUtf8Reader(PyObject* str);

    // Appends the UTF-8 form of the next characters to out, at least `want`
    // bytes of it unless the str ends first; returns whether characters
    // remain. Stops, returning false, before an unpaired surrogate (which
    // has no UTF-8 form): met_surrogate() then tells.
    bool append(std::string& out, size_t want);
    bool met_surrogate() const { return met_surrogate_; }

private:
    int kind_;
    const void* data_;
    size_t length_;
    size_t at_ = 0;
    bool met_surrogate_ = false;
};

// Whether a method that takes its text in parts should read this str through
// a StrUtf8Reader: a long str that is not ASCII and has no UTF-8 form yet
// (an ASCII str is its own UTF-8 form, and a cached one costs nothing).
bool read_str_in_parts(PyObject* str);

}  // namespace fennimar
