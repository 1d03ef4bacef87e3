#pragma once
// Ownership of the Arrow interface structs on the consuming side. A struct
// received from a producer must be released exactly once, by calling its
// release callback, and never read after that; Owned<T> takes the struct
// over (the "move" the interface defines: the source is marked released so
// that whoever held it frees only the struct's memory) and releases it when
// destroyed.

#include <utility>

#include "arrow/arrow_c_abi.h"

namespace fennimar {

template <class T>  // ArrowSchema, ArrowArray or ArrowArrayStream
class Owned {
public:
    Owned() { value_.release = nullptr; }
    // Takes over *source, which is left marked released.
    explicit Owned(T* source) : value_(*source) { source->release = nullptr; }
    Owned(Owned&& other) noexcept : value_(other.value_) { other.value_.release = nullptr; }
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            value_ = other.value_;
            other.value_.release = nullptr;
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    // Releases what is held (if anything) and leaves an empty struct for a
    // producer's callback to fill.
    T* fill() {
        reset();
        return &value_;
    }
    bool released() const { return value_.release == nullptr; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }
    T* get() { return &value_; }

private:
    void reset() {
        if (value_.release != nullptr) value_.release(&value_);
        value_.release = nullptr;
    }

    T value_;
};

using OwnedSchema = Owned<ArrowSchema>;
using OwnedArray = Owned<ArrowArray>;
using OwnedStream = Owned<ArrowArrayStream>;

}  // namespace fennimar
