#pragma once
// Table<T>: the storage of one read-only lookup table. A table either owns
// its elements (built from the data files: the builders fill it like a
// std::vector) or views elements that live elsewhere, in practice a section
// of a memory-mapped compiled file that the owning Tokenizer keeps alive.
// Lookups read through one pointer either way, so the hot paths are the
// same for a built and a mapped tokenizer.
//
// The mutating members are for the builders only; calling one on a view
// first copies the viewed elements into owned storage.

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace fennimar {

template <class T>
class Table {
    static_assert(std::is_trivially_copyable_v<T>, "tables hold plain values");

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    Table() = default;
    Table(std::vector<T>&& v) : own_(std::move(v)) { sync(); }
    Table& operator=(std::vector<T>&& v) {
        own_ = std::move(v);
        sync();
        return *this;
    }
    Table& operator=(const std::vector<T>& v) { return *this = std::vector<T>(v); }
    Table(const Table& o) { *this = o; }
    Table& operator=(const Table& o) {
        if (this == &o) return *this;
        if (o.viewing_) {
            view(o.data_, o.size_);
        } else {
            own_ = o.own_;
            viewing_ = false;
            sync();
        }
        return *this;
    }
    Table(Table&& o) noexcept { *this = std::move(o); }
    Table& operator=(Table&& o) noexcept {
        own_ = std::move(o.own_);
        viewing_ = o.viewing_;
        data_ = viewing_ ? o.data_ : own_.data();
        size_ = o.size_;
        o.own_.clear();
        o.viewing_ = false;
        o.sync();
        return *this;
    }

    // Views n elements at p, which must outlive this table.
    void view(const T* p, size_t n) {
        std::vector<T>().swap(own_);
        viewing_ = true;
        data_ = p;
        size_ = n;
    }
    bool is_view() const { return viewing_; }

    // ---- reading ----
    const T& operator[](size_t i) const { return data_[i]; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    const T& back() const { return data_[size_ - 1]; }
    size_t capacity() const { return viewing_ ? size_ : own_.capacity(); }

    // ---- building ----
    T& operator[](size_t i) { return owned()[i]; }
    T* data() { return owned().data(); }
    T* begin() { return owned().data(); }
    T* end() { return owned().data() + own_.size(); }
    void push_back(const T& x) { owned().push_back(x), sync(); }
    void assign(size_t n, const T& x) { owned().assign(n, x), sync(); }
    template <class It>
    void assign(It first, It last) {
        owned().assign(first, last), sync();
    }
    void resize(size_t n) { owned().resize(n), sync(); }
    void resize(size_t n, const T& x) { owned().resize(n, x), sync(); }
    void reserve(size_t n) { owned().reserve(n), sync(); }
    template <class It>
    void insert(const T* pos, It first, It last) {
        const size_t at = static_cast<size_t>(pos - data_);
        owned().insert(own_.begin() + static_cast<std::ptrdiff_t>(at), first, last), sync();
    }
    void clear() { owned().clear(), sync(); }
    // Moves the elements out, leaving the table empty.
    std::vector<T> take() {
        std::vector<T> out = std::move(owned());
        own_.clear();
        sync();
        return out;
    }
    void shrink_to_fit() { owned().shrink_to_fit(), sync(); }

private:
    std::vector<T>& owned() {
        if (viewing_) {
            own_.assign(data_, data_ + size_);
            viewing_ = false;
            sync();
        }
        return own_;
    }
    void sync() {
        data_ = own_.data();
        size_ = own_.size();
    }

    std::vector<T> own_;
    const T* data_ = nullptr;
    size_t size_ = 0;
    bool viewing_ = false;
};

// Element-wise equality (with a vector too), for tests and checks.
template <class T, class U>
bool equal_elements(const T& a, const U& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}
template <class T>
bool operator==(const Table<T>& a, const Table<T>& b) { return equal_elements(a, b); }
template <class T>
bool operator==(const Table<T>& a, const std::vector<T>& b) { return equal_elements(a, b); }
template <class T>
bool operator==(const std::vector<T>& a, const Table<T>& b) { return equal_elements(a, b); }
template <class T>
bool operator!=(const Table<T>& a, const Table<T>& b) { return !(a == b); }
template <class T>
bool operator!=(const Table<T>& a, const std::vector<T>& b) { return !(a == b); }

}  // namespace fennimar
