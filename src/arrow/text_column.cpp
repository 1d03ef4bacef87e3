/*
 * Turns Arrow arrays of strings or bytes into chunks whose rows are read as string_views, without
 * copying the text. The constructor settles from the schema which column holds the texts and how
 * they are laid out; from_stream then pulls arrays one by one and gives each to add_chunk. All
 * checks of offsets, views and dictionary indices happen in add_chunk, so TextChunk::row and
 * TextValues::at read without bounds checks. The views point into the producer's buffers and stay
 * valid only while the column keeps the arrays. A failed check throws before the column's own
 * members change.
 */
#include "arrow/text_column.h"

#include <cstring>
#include <utility>

#include "base/quoted.h"

namespace fennimar {
namespace {

// Arrow bitmaps start at the lowest bit of each byte: i = 10 reads bit 2 of byte 1.
bool bit_set(const uint8_t* bits, int64_t i) { return ((bits[i >> 3] >> (i & 7)) & 1) != 0; }

// For arrays that contradict their own layout. A well-formed schema of an unsuitable type raises
// ArrowTypeError instead, from the constructor.
[[noreturn]] void invalid(const std::string& what) {
    throw ArrowInputError("fennimar: the Arrow array breaks its layout: " + what);
}

struct TextFormat {
    bool utf8;
    TextValues::Layout layout;
};

// The text types, by format string.
bool text_format(const char* format, TextFormat& out) {
    // A null format becomes the empty string, which matches nothing below, so the result is false
    // and out stays untouched.
    const std::string f = format == nullptr ? "" : format;
    using L = TextValues::Layout;
    if (f == "u") out = {true, L::offsets32};
    else if (f == "U") out = {true, L::offsets64};
    else if (f == "vu") out = {true, L::views};
    else if (f == "z") out = {false, L::offsets32};
    else if (f == "Z") out = {false, L::offsets64};
    else if (f == "vz") out = {false, L::views};
    else return false;
    return true;
}

bool is_index_format(const char* format) {
    // The test for an empty string must come before strchr, which would otherwise find the
    // terminating zero of the list and accept it. The test of format[1] refuses longer formats
    // that merely begin with an index letter.
    return format != nullptr && format[0] != 0 && format[1] == 0 && std::strchr("cCsSiIlL", format[0]) != nullptr;
}

int64_t index_at(char format, const void* indices, int64_t i) {
    switch (format) {
        case 'c': return static_cast<const int8_t*>(indices)[i];
        case 'C': return static_cast<const uint8_t*>(indices)[i];
        case 's': return static_cast<const int16_t*>(indices)[i];
        case 'S': return static_cast<const uint16_t*>(indices)[i];
        case 'i': return static_cast<const int32_t*>(indices)[i];
        case 'I': return static_cast<const uint32_t*>(indices)[i];
        case 'l': return static_cast<const int64_t*>(indices)[i];
        // Only 'L' gets here, since the constructor admits no other letters. A value above
        // INT64_MAX has no int64 form and becomes -1, which add_chunk's range check then refuses
        // like any negative index.
        default: {
            const uint64_t v = static_cast<const uint64_t*>(indices)[i];
            return v > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(v);
        }
    }
}

// A view of the string_view and binary_view layouts: 16 bytes, the length
// first; up to 12 bytes sit inline, longer values name a data buffer.
struct View {
    // This is the only field with a fixed meaning. Up to 12, the text itself fills the 12 bytes
    // after it; above 12, buffer and offset say where the text lies.
    int32_t length;
    int32_t prefix;
    int32_t buffer;
    int32_t offset;
};
// The views buffer is indexed as an array of View, so padding would shift every row after the
// first.
static_assert(sizeof(View) == 16, "Arrow views are 16 bytes");

// The interface gives lengths and offsets but no buffer sizes: a producer
// that lies about them cannot be caught when the numbers stay inside the
// buffers' addresses, but numbers whose products overflow, or that reach
// past the end of the address space, are refused before any address is
// computed from them (an index that wraps would read another row's bytes).
void check_header(const ArrowArray& a, const char* what) {
    // Has to run before other fields are used: a released struct holds nothing that may be read.
    if (a.release == nullptr) invalid(std::string(what) + " was already released");
    // A null_count of -1 is legal and means that the producer did not count the nulls.
    if (a.length < 0 || a.offset < 0 || a.null_count < -1) invalid(std::string(what) + " has a negative length or offset");
    if (a.n_buffers < 0 || a.n_children < 0) invalid(std::string(what) + " has a negative number of buffers or children");
    // (One below the largest int64: an offsets buffer holds one entry more.)
    if (a.length > INT64_MAX - 1 - a.offset)
        invalid(std::string(what) + " has an offset and a length whose sum overflows (offset " +
                std::to_string(a.offset) + ", length " + std::to_string(a.length) + ")");
    // A missing list is accepted when its count is 0, so later code must look at the count before
    // indexing.
    if (a.n_buffers > 0 && a.buffers == nullptr) invalid(std::string(what) + " has no buffer list");
    if (a.n_children > 0 && a.children == nullptr) invalid(std::string(what) + " has no child list");
}

// No 64-bit machine gives a process addresses past 2^57 (x86-64 with
// five-level paging stops at 2^56, aarch64 at 2^52): a buffer said to reach
// further is a lie, refused before an address is computed from it.
constexpr uint64_t kAddressSpaceEnd = uint64_t{1} << 57;

// `count` elements of `width` bytes from `buffer` stay inside the address
// space (a null buffer reaches nothing).
void check_reach(const void* buffer, int64_t count, int64_t width, const std::string& what) {
    if (buffer == nullptr || count == 0) return;
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer));
    // The division comes first so that count * width cannot overflow: with width 8, a count of
    // 2^60 is refused, as its product would be 2^63. Testing the address next keeps the
    // subtraction on the last line from wrapping below zero.
    if (count > INT64_MAX / width || address > kAddressSpaceEnd ||
        static_cast<uint64_t>(count * width) > kAddressSpaceEnd - address)
        invalid(what + " reaches past the end of memory (" + std::to_string(count) + " elements of " +
                std::to_string(width) + " bytes)");
}

void check_validity_reach(const uint8_t* validity, int64_t end, const std::string& what) {
    // end is one past the last bit read, and end / 8 + 1 bytes cover all bits before it: an end of
    // 10 gives 2 bytes.
    check_reach(validity, end / 8 + 1, 1, what + "'s validity bitmap");
}

// The widths must match the types index_at reads, or the reach check would cover the wrong number
// of bytes.
int64_t index_width(char format) {
    switch (format) {
        case 'c': case 'C': return 1;
        case 's': case 'S': return 2;
        case 'i': case 'I': return 4;
        default: return 8;
    }
}

// The first buffer is the validity bitmap, and null means that every row is valid. Call
// check_header first: it makes sure the buffer list exists when the count is positive.
const uint8_t* validity_of(const ArrowArray& a) {
    return a.n_buffers > 0 ? static_cast<const uint8_t*>(a.buffers[0]) : nullptr;
}

// Reads and checks a string or binary array: offsets over its whole slice,
// and the view references of its valid rows.
TextValues read_values(const ArrowArray& a, const TextFormat& format, const char* what) {
    check_header(a, what);
    TextValues v;
    v.layout = format.layout;
    // The buffer pointers are not moved forward by the offset. Positions passed to at and is_valid
    // therefore count from the start of the buffers, with the offset already added.
    v.offset = a.offset;
    v.length = a.length;
    v.validity = validity_of(a);
    const int64_t first = a.offset, end = a.offset + a.length;
    check_validity_reach(v.validity, end, what);
    if (format.layout != TextValues::Layout::views) {
        if (a.n_buffers != 3) invalid(std::string(what) + " has " + std::to_string(a.n_buffers) + " buffers, not 3");
        v.offsets_or_views = a.buffers[1];
        v.data = static_cast<const uint8_t*>(a.buffers[2]);
        // An empty array may come without an offsets buffer; at answers with an empty view in that
        // case.
        if (v.offsets_or_views == nullptr) {
            if (a.length != 0) invalid(std::string(what) + " has no offsets buffer");
            return v;
        }
        // Each row needs its own offset and the next one, hence one entry more than rows. With
        // offset 2 and length 3, end is 5 and entries 2 to 5 are read, so 6 must be reachable.
        // check_header left room for this extra one.
        check_reach(v.offsets_or_views, end + 1, format.layout == TextValues::Layout::offsets32 ? 4 : 8,
                    std::string(what) + "'s offsets");
        int64_t last = 0;
        for (int64_t p = first; p <= end; ++p) {
            const int64_t o = format.layout == TextValues::Layout::offsets32
                                  ? static_cast<const int32_t*>(v.offsets_or_views)[p]
                                  : static_cast<const int64_t*>(v.offsets_or_views)[p];
            // The first entry is compared only with zero, because a slice may begin in the middle
            // of the data. Offsets 0, 5, 3 fail at row 2, since 3 is less than 5.
            if (o < 0 || (p > first && o < last))
                invalid(std::string(what) + " has offsets that go back (row " + std::to_string(p - first) + ")");
            last = o;
        }
        const int64_t first_offset = format.layout == TextValues::Layout::offsets32
                                         ? static_cast<const int32_t*>(v.offsets_or_views)[first]
                                         : static_cast<const int64_t*>(v.offsets_or_views)[first];
        // Without a data buffer every row must be empty, which for offsets that never go back is
        // the same as the first and last being equal.
        if (v.data == nullptr && last != first_offset) invalid(std::string(what) + " has no data buffer");
        // The offsets never decrease, so last is the largest and this one check covers the text of
        // every row.
        check_reach(v.data, last, 1, std::string(what) + "'s data");
        return v;
    }
    if (a.n_buffers < 3) invalid(std::string(what) + " has " + std::to_string(a.n_buffers) + " buffers, fewer than 3");
    v.offsets_or_views = a.buffers[1];
    // The buffers are validity, views, any number of data buffers, and finally the sizes of those
    // data buffers. With 5 buffers, the data sits at 2 and 3 and the sizes at 4.
    const int64_t data_buffers = a.n_buffers - 3;
    const auto* sizes = static_cast<const int64_t*>(a.buffers[a.n_buffers - 1]);
    if (data_buffers > 0 && sizes == nullptr) invalid(std::string(what) + " has no buffer sizes");
    for (int64_t k = 0; k < data_buffers; ++k) {
        v.view_buffers.push_back(static_cast<const uint8_t*>(a.buffers[2 + k]));
        v.view_buffer_sizes.push_back(sizes[k]);
        // A data buffer of size 0 may be null, as no long view can refer to it without failing the
        // bounds check below.
        if (sizes[k] < 0 || (sizes[k] > 0 && v.view_buffers.back() == nullptr))
            invalid(std::string(what) + " has a data buffer without bytes");
    }
    if (v.offsets_or_views == nullptr) {
        if (a.length != 0) invalid(std::string(what) + " has no views buffer");
        return v;
    }
    check_reach(v.offsets_or_views, end, 16, std::string(what) + "'s views");
    for (int64_t k = 0; k < data_buffers; ++k)
        check_reach(v.view_buffers[static_cast<size_t>(k)], v.view_buffer_sizes[static_cast<size_t>(k)], 1,
                    std::string(what) + "'s data buffer " + std::to_string(k));
    const auto* views = static_cast<const View*>(v.offsets_or_views);
    for (int64_t p = first; p < end; ++p) {
        if (!v.is_valid(p)) continue;  // a null row's view may hold anything
        const View& view = views[p];
        if (view.length < 0) invalid(std::string(what) + " has a negative length at row " + std::to_string(p - first));
        // Inline values refer to no buffer, and the bytes of their buffer and offset fields are
        // text, so these must not be checked as numbers.
        if (view.length <= 12) continue;
        // The buffer number is tested before it is used as an index. The sum is made in 64 bits
        // because two int32 values could overflow: offset 90 with length 20 gives 110 and is
        // refused for a buffer of 100 bytes.
        if (view.buffer < 0 || view.buffer >= data_buffers || view.offset < 0 ||
            static_cast<int64_t>(view.offset) + view.length > v.view_buffer_sizes[static_cast<size_t>(view.buffer)])
            invalid(std::string(what) + " has a view outside its buffers at row " + std::to_string(p - first));
    }
    return v;
}

}  // namespace

// The position must be one that read_values has checked, and for the views layout it must also be
// a valid row, because the views of null rows are not checked.
std::string_view TextValues::at(int64_t p) const {
    switch (layout) {
        case Layout::offsets32: {
            if (offsets_or_views == nullptr) return {};
            const auto* o = static_cast<const int32_t*>(offsets_or_views);
            // With offsets 0, 3, 7, position 1 starts at byte 3 and has length 7 - 3 = 4.
            return {reinterpret_cast<const char*>(data) + o[p], static_cast<size_t>(o[p + 1] - o[p])};
        }
        case Layout::offsets64: {
            if (offsets_or_views == nullptr) return {};
            const auto* o = static_cast<const int64_t*>(offsets_or_views);
            return {reinterpret_cast<const char*>(data) + o[p], static_cast<size_t>(o[p + 1] - o[p])};
        }
        case Layout::views:
        default: {
            const auto* view = static_cast<const View*>(offsets_or_views) + p;
            const size_t n = static_cast<size_t>(view->length);
            // Inline text follows the 4-byte length, so the result points into the views buffer
            // itself.
            if (n <= 12) return {reinterpret_cast<const char*>(view) + 4, n};
            return {reinterpret_cast<const char*>(view_buffers[static_cast<size_t>(view->buffer)]) + view->offset, n};
        }
    }
}

// Returns false for a null row and then leaves text as it was. The offsets add up: with
// struct_offset 10 and column_offset 2, row 3 is bit 13 of the record batch's bitmap and position
// 15 of the column. Either bitmap can make the row null.
bool TextChunk::row(int64_t i, std::string_view& text) const {
    int64_t r = i;
    if (in_struct) {
        r = struct_offset + i;
        if (struct_validity != nullptr && !bit_set(struct_validity, r)) return false;
    }
    const int64_t p = column_offset + r;
    if (column_validity != nullptr && !bit_set(column_validity, p)) return false;
    if (!dictionary) {
        text = values.at(p);
        return true;
    }
    // Reached only after the column's bitmap has been tested, since the index of a null row may be
    // out of range. Indices count from the start of the dictionary's slice, so its own offset is
    // added. The entry found may itself be null, which makes the row null too.
    const int64_t v = values.offset + index_at(index_format, indices, p);
    if (!values.is_valid(v)) return false;
    text = values.at(v);
    return true;
}

std::string arrow_type_name(const ArrowSchema& schema) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"n", "null"},          {"b", "bool"},          {"c", "int8"},         {"C", "uint8"},
        {"s", "int16"},         {"S", "uint16"},        {"i", "int32"},        {"I", "uint32"},
        {"l", "int64"},         {"L", "uint64"},        {"e", "halffloat"},    {"f", "float"},
        {"g", "double"},        {"u", "string"},        {"U", "large_string"}, {"vu", "string_view"},
        {"z", "binary"},        {"Z", "large_binary"},  {"vz", "binary_view"}, {"+l", "list"},
        {"+L", "large_list"},   {"+vl", "list_view"},   {"+s", "struct"},      {"+m", "map"},
        {"tdD", "date32"},      {"tdm", "date64"},
    };
    const std::string f = schema.format == nullptr ? "" : schema.format;
    std::string name;
    for (const auto& [format, readable] : kNames)
        if (f == format) name = readable;
    // Formats not in the table are shown as they came, so the error message still says what was
    // received.
    if (name.empty()) name = "Arrow format \"" + f + "\"";
    // The index type is left out: int32 indices into int64 values read "dictionary<values=int64>".
    if (schema.dictionary != nullptr) return "dictionary<values=" + arrow_type_name(*schema.dictionary) + ">";
    return name;
}

// child_ is set only for a struct, and add_chunk uses it to tell record batches from plain arrays.
// For a plain array, the column name is ignored.
TextColumn::TextColumn(OwnedSchema schema, const std::string& column) : schema_(std::move(schema)) {
    if (schema_.released()) throw ArrowTypeError("fennimar: the Arrow schema was already released");
    const ArrowSchema* s = schema_.get();
    if (s->format != nullptr && std::string(s->format) == "+s") {
        if (s->n_children < 0 || (s->n_children > 0 && s->children == nullptr))
            throw ArrowInputError("fennimar: the Arrow schema breaks its layout: a struct of " +
                                  std::to_string(s->n_children) + " columns without their list");
        // All children are checked before any name is read, because the error messages below list
        // every column and not just the chosen one.
        for (int64_t k = 0; k < s->n_children; ++k)
            if (s->children[k] == nullptr)
                throw ArrowInputError("fennimar: the Arrow schema breaks its layout: column " + std::to_string(k) +
                                      " of the struct is missing");
        std::vector<std::string> names;
        for (int64_t k = 0; k < s->n_children; ++k) {
            const char* name = s->children[k]->name;
            names.push_back(name == nullptr ? "" : name);
            // When several columns carry the requested name, the last one is taken. An empty
            // request never matches by name, not even an unnamed column.
            if (!column.empty() && names.back() == column) child_ = k;
        }
        if (column.empty() && s->n_children == 1) child_ = 0;
        if (child_ < 0) {
            std::string listed;
            for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + quoted(n);
            throw ArrowTypeError(column.empty()
                                     ? "fennimar: the Arrow data has " + std::to_string(names.size()) +
                                           " columns (" + listed + "); name the column of texts"
                                     : "fennimar: the Arrow data has no column " + quoted(column) + " (it has " + listed +
                                           ")");
        }
        s = s->children[child_];
    }
    // Kept apart from s so that the error messages can describe the whole column type, dictionary
    // included.
    const ArrowSchema* value_schema = s;
    if (s->dictionary != nullptr) {
        if (!is_index_format(s->format))
            throw ArrowTypeError("fennimar: expected an array of strings, got " + arrow_type_name(*s));
        value_schema = s->dictionary;
    }
    TextFormat format{};
    // The first condition refuses a dictionary whose values are again a dictionary; for a plain
    // column it is always false.
    if (value_schema->dictionary != nullptr || !text_format(value_schema->format, format))
        throw ArrowTypeError("fennimar: expected an array of strings, got " + arrow_type_name(*s));
    utf8_ = format.utf8;
}

// The array is owned from the moment of the call, so each throw below also releases it.
void TextColumn::add_chunk(OwnedArray owned) {
    if (owned.released()) invalid("the array was already released");
    const ArrowArray* a = owned.get();
    const ArrowSchema* s = schema_.get();
    TextChunk chunk;
    check_header(*a, "the array");
    chunk.length = a->length;
    if (child_ >= 0) {
        // The column was chosen by its position in the schema, which means something here only if
        // the batch has the same number of columns.
        if (a->n_children != s->n_children || a->children == nullptr)
            invalid("the record batch has " + std::to_string(a->n_children) + " columns, its schema " +
                    std::to_string(s->n_children));
        // The batch's offset and bitmap must be saved before a is pointed at the child. The chunk
        // keeps the batch's length, as the child may hold more rows.
        chunk.in_struct = true;
        chunk.struct_offset = a->offset;
        chunk.struct_validity = validity_of(*a);
        s = s->children[child_];
        a = a->children[child_];
        if (a == nullptr) invalid("the record batch lacks its column");
        check_header(*a, "the column");
        // A batch with offset 10 and length 5 reads child rows 10 to 14, so the child needs at
        // least 15. The sum cannot overflow, as check_header has tested it for the batch.
        if (a->length < chunk.struct_offset + chunk.length) invalid("the column is shorter than its record batch");
        check_validity_reach(chunk.struct_validity, chunk.struct_offset + chunk.length, "the record batch");
    }
    // The column's own slice is checked below; the record batch's offset
    // comes on top of it.
    int64_t first = 0;
    // Afterwards first is the buffer position of row 0, and first + chunk.length is known to fit
    // in an int64.
    if (__builtin_add_overflow(a->offset, chunk.struct_offset, &first) || first > INT64_MAX - chunk.length)
        invalid("the column's offset and the record batch's overflow");
    TextFormat format{};
    chunk.column_offset = a->offset;
    chunk.column_validity = validity_of(*a);
    if (s->dictionary != nullptr) {
        if (a->n_buffers != 2) invalid("the dictionary indices have " + std::to_string(a->n_buffers) + " buffers, not 2");
        if (a->dictionary == nullptr) invalid("the dictionary array is missing");
        // The result can be ignored: the constructor has already accepted this format.
        text_format(s->dictionary->format, format);
        chunk.dictionary = true;
        chunk.index_format = s->format[0];
        chunk.indices = a->buffers[1];
        chunk.values = read_values(*a->dictionary, format, "the dictionary");
        if (chunk.indices == nullptr && chunk.length != 0) invalid("the dictionary indices have no buffer");
        check_validity_reach(chunk.column_validity, first + chunk.length, "the dictionary indices");
        check_reach(chunk.indices, first + chunk.length, index_width(chunk.index_format), "the dictionary indices");
        // This check is what lets row follow an index blindly. Indices of rows null in the
        // column's bitmap are skipped, but a row that is null only in the record batch must still
        // have an index in range.
        for (int64_t p = first; p < first + chunk.length; ++p) {
            if (chunk.column_validity != nullptr && !bit_set(chunk.column_validity, p)) continue;
            const int64_t index = index_at(chunk.index_format, chunk.indices, p);
            if (index < 0 || index >= chunk.values.length)
                invalid("dictionary index " + std::to_string(index) + " at row " + std::to_string(p - first) +
                        " is outside the dictionary of " + std::to_string(chunk.values.length));
        }
    } else {
        text_format(s->format, format);
        chunk.values = read_values(*a, format, "the array");
    }
    // Counts the text of non-null rows, and a dictionary value once for each row that uses it.
    uint64_t bytes = 0;
    std::string_view text;
    for (int64_t i = 0; i < chunk.length; ++i)
        if (chunk.row(i, text)) bytes += text.size();
    if (chunk.length > INT64_MAX - size_) invalid("the chunks hold more rows than 2^63");
    // The chunk holds buffer addresses rather than the address of the struct, so moving the struct
    // leaves it intact. For a plain array, a now points at an emptied struct and must not be used
    // any more.
    arrays_.push_back(std::make_unique<OwnedArray>(std::move(owned)));
    chunks_.push_back(std::move(chunk));
    size_ += chunks_.back().length;
    // Adds the end of this chunk, which is the start of the next: chunks of 3 and 4 rows append 3
    // and then 7.
    starts_.push_back(size_);
    text_bytes_ += bytes;
}

TextColumn TextColumn::from_stream(OwnedStream stream, const std::string& column) {
    if (stream.released()) throw ArrowInputError("fennimar: the Arrow stream was already released");
    ArrowArrayStream* st = stream.get();
    auto failure = [&](int code, const char* step) {
        // The producer's message lasts only until the next call on the stream, its release
        // included, so it is copied into the exception at once. Without one, the code is described
        // as an errno value.
        const char* detail = st->get_last_error != nullptr ? st->get_last_error(st) : nullptr;
        return ArrowInputError(std::string("fennimar: the Arrow stream failed to give its ") + step + ": " +
                               (detail != nullptr ? detail : std::strerror(code)));
    };
    OwnedSchema schema;
    if (const int code = st->get_schema(st, schema.fill())) throw failure(code, "schema");
    // The schema and the arrays are released independently of the stream, so the finished column
    // outlives the stream, which is released when this function ends.
    TextColumn result(std::move(schema), column);
    for (;;) {
        OwnedArray array;
        if (const int code = st->get_next(st, array.fill())) throw failure(code, "next array");
        if (array.released()) break;  // the end of the stream
        result.add_chunk(std::move(array));
    }
    return result;
}

}  // namespace fennimar
