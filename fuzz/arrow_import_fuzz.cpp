// The Arrow importer on producers that lie: a schema and an array (plain,
// dictionary-encoded, or the column of a struct) whose lengths, offsets,
// child counts and buffer contents come from the input. Every buffer is as
// long as the numbers that can be checked against it claim (the interface
// carries no buffer sizes, so a shorter one could not be caught; a child
// count beyond the list meets a missing child); the
// numbers themselves are either small or astronomical, reaching past any
// address space. The importer must refuse with ArrowInputError or
// ArrowTypeError, or read rows that lie inside the buffers, and release
// every struct exactly once. Under ASan a read outside a buffer shows.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "arrow/text_column.h"

using namespace fennimar;

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    // Small (0..15) or one of the numbers a lying producer gives.
    int64_t number() {
        static const int64_t kHuge[] = {INT64_MAX, INT64_MAX - 1, int64_t{1} << 62, (int64_t{1} << 62) + 1,
                                        int64_t{1} << 61, int64_t{1} << 60, -1, INT64_MIN};
        const uint8_t b = byte();
        return b < 200 ? b % 16 : kHuge[b % 8];
    }
};

int releases_due = 0;

struct ProducedArray {
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<const void*> pointers;
    std::vector<ArrowArray*> children;
    std::vector<ArrowArray*> child_list;  // as given to the consumer (may hold nulls)
    ArrowArray* dictionary = nullptr;
};

struct SchemaParts {
    std::string format;
    std::vector<ArrowSchema*> children;
    std::vector<ArrowSchema*> child_list;
    ArrowSchema* dictionary = nullptr;
};

int schema_releases_due = 0;

// The release callback of a produced array or schema (P holds its parts):
// releases the children and dictionary a consumer left in place, frees
// everything and counts the release.
template <class T, class P>
void release_parts(T* x) {
    auto* p = static_cast<P*>(x->private_data);
    for (T* c : p->children) {
        if (c->release) c->release(c);
        delete c;
    }
    if (p->dictionary) {
        if (p->dictionary->release) p->dictionary->release(p->dictionary);
        delete p->dictionary;
    }
    delete p;
    x->release = nullptr;
    --(std::is_same_v<T, ArrowArray> ? releases_due : schema_releases_due);
}

bool small(int64_t v) { return v >= 0 && v < 64; }

// A buffer of `bytes` from the input, or none when the claim is astronomical
// (then the importer must refuse before reading it; a page of zeros stands in).
std::vector<uint8_t> buffer(Input& in, int64_t bytes) {
    std::vector<uint8_t> out(small(bytes / 16) ? static_cast<size_t>(bytes) : 4096);
    for (auto& b : out) b = in.byte();
    return out;
}

// A string (32-bit offsets) array of `length` rows from `offset`.
ArrowArray text_array(Input& in, int64_t length, int64_t offset) {
    auto* p = new ProducedArray;
    const bool sane = small(length) && small(offset);
    const int64_t rows = sane ? length + offset : 0;
    p->buffers.push_back(buffer(in, rows / 8 + 1));
    std::vector<uint8_t> offsets(static_cast<size_t>(sane ? (rows + 1) * 4 : 4096), 0);
    int32_t last = 0;
    for (int64_t r = 0; r <= rows; ++r) {
        last += in.byte() % 8;  // may be made to go back by the next line
        int32_t o = (in.byte() == 255) ? last - 3 : last;
        std::memcpy(offsets.data() + r * 4, &o, 4);
    }
    p->buffers.push_back(std::move(offsets));
    p->buffers.push_back(std::vector<uint8_t>(static_cast<size_t>(8 * (rows + 1) + 1), 'a'));
    for (auto& b : p->buffers) p->pointers.push_back(b.data());
    if (in.byte() % 8 == 0) p->pointers[0] = nullptr;
    ArrowArray a{};
    a.length = length;
    a.offset = offset;
    a.null_count = -1;
    a.n_buffers = 3;
    a.buffers = p->pointers.data();
    a.release = release_parts<ArrowArray, ProducedArray>;
    a.private_data = p;
    ++releases_due;
    return a;
}

ArrowSchema make_schema(const char* format) {
    auto* p = new SchemaParts{format, {}, {}, nullptr};
    ArrowSchema s{};
    s.format = p->format.c_str();
    s.name = "";
    s.release = release_parts<ArrowSchema, SchemaParts>;
    s.private_data = p;
    ++schema_releases_due;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const uint8_t shape = in.byte() % 3;  // plain, struct, dictionary
    ArrowSchema schema = make_schema(shape == 1 ? "+s" : shape == 2 ? "c" : "u");
    ArrowArray array{};
    if (shape == 0) {
        const int64_t length = in.number(), offset = in.number();
        array = text_array(in, length, offset);
    } else if (shape == 1) {
        // A struct of `declared` columns, perhaps without its lists.
        auto* sp = static_cast<SchemaParts*>(schema.private_data);
        const int64_t declared = in.byte() % 3;
        for (int64_t k = 0; k < declared; ++k) {
            sp->children.push_back(new ArrowSchema(make_schema("u")));
            sp->child_list.push_back(in.byte() % 8 == 0 ? nullptr : sp->children.back());
        }
        schema.n_children = in.byte() % 4 == 0 ? in.number() : declared;
        // The interface gives a child list no length either: a count beyond
        // the list is met by a missing child (the list ends in a null), which
        // the importer must see before it reads further.
        if (schema.n_children > declared) sp->child_list.push_back(nullptr);
        schema.children = in.byte() % 4 == 0 || sp->child_list.empty() ? nullptr : sp->child_list.data();
        const int64_t length = in.number(), offset = in.number();
        auto* p = new ProducedArray;
        p->buffers.push_back(buffer(in, small(length) && small(offset) ? (length + offset) / 8 + 1 : 0));
        p->pointers.push_back(in.byte() % 2 ? p->buffers[0].data() : nullptr);
        for (int64_t k = 0; k < declared; ++k) {
            const int64_t column_length = small(length) && small(offset) ? length + offset + in.byte() % 3 : in.number();
            p->children.push_back(new ArrowArray(text_array(in, column_length, in.number())));
            p->child_list.push_back(in.byte() % 8 == 0 ? nullptr : p->children.back());
        }
        array.length = length;
        array.offset = offset;
        array.null_count = -1;
        array.n_buffers = 1;
        array.buffers = p->pointers.data();
        array.n_children = in.byte() % 4 == 0 ? in.number() : declared;
        array.children = in.byte() % 4 == 0 || p->child_list.empty() ? nullptr : p->child_list.data();
        array.release = release_parts<ArrowArray, ProducedArray>;
        array.private_data = p;
        ++releases_due;
    } else {
        // int8 indices into a string dictionary.
        auto* sp = static_cast<SchemaParts*>(schema.private_data);
        sp->dictionary = new ArrowSchema(make_schema("u"));
        schema.dictionary = sp->dictionary;
        const int64_t length = in.number(), offset = in.number();
        auto* p = new ProducedArray;
        const bool sane = small(length) && small(offset);
        p->buffers.push_back(buffer(in, sane ? (length + offset) / 8 + 1 : 0));
        p->buffers.push_back(buffer(in, sane ? length + offset : 0));
        for (auto& b : p->buffers) p->pointers.push_back(b.data());
        const int64_t values = in.number(), values_offset = in.number();
        p->dictionary = new ArrowArray(text_array(in, values, values_offset));
        array.length = length;
        array.offset = offset;
        array.null_count = -1;
        array.n_buffers = 2;
        array.buffers = p->pointers.data();
        array.dictionary = p->dictionary;
        array.release = release_parts<ArrowArray, ProducedArray>;
        array.private_data = p;
        ++releases_due;
    }
    try {
        OwnedSchema owned_schema(&schema);
        TextColumn column(std::move(owned_schema), "");
        OwnedArray owned(&array);
        column.add_chunk(std::move(owned));
        // Every row the column accepted reads inside its buffers.
        for (const TextChunk& chunk : column.chunks()) {
            std::string_view text;
            for (int64_t i = 0; i < chunk.length; ++i)
                if (chunk.row(i, text) && !text.empty() && text.front() != 'a' && text.back() != 'a') std::abort();
        }
    } catch (const ArrowInputError&) {
    } catch (const ArrowTypeError&) {
    }
    if (array.release != nullptr) array.release(&array);
    if (schema.release != nullptr) schema.release(&schema);
    if (releases_due != 0 || schema_releases_due != 0) {
        std::fprintf(stderr, "released %d arrays and %d schemas too few\n", releases_due, schema_releases_due);
        std::abort();
    }
    return 0;
}
