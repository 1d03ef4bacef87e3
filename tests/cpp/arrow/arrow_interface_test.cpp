// The Arrow C data interface, with structs built by hand as a producer would
// build them: every text layout read in place (slices, nulls, dictionaries,
// record batches, streams), layouts that break their promises refused, every
// release callback called exactly once, and exported token lists that live
// as long as their last consumer. The producers here free their buffers on
// release, so under ASan a read after release or a missed release shows.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/encode_column.h"
#include "arrow/text_column.h"
#include "arrow/token_lists.h"
#include "core/tokenizer.h"
#include "small_data_files.h"

using namespace fennimar;

namespace {

using Rows = std::vector<std::optional<std::string>>;
using Bytes = std::vector<uint8_t>;

// ---- a producer ----

struct ProducedArray {
    // Owns the bytes the consumer reads. `buffers` points into these heap blocks, so they must
    // stay unresized until the release callback deletes the whole struct.
    std::vector<Bytes> storage;
    std::vector<const void*> buffers;
    std::vector<ArrowArray*> children;
    ArrowArray* dictionary = nullptr;
    // Borrowed from the test: arrays and schemas of one test can share a counter, so it must
    // outlive all of them.
    int* releases;
};


// The release callback of a produced array or schema (P holds its parts):
// counts the call, releases the children and dictionary a consumer left in
// place, and frees everything.
template <class T, class P>
void release_produced(T* x) {
    // The parts are found through private_data, not through the public fields. A test may
    // therefore overwrite n_children, n_buffers or children on the struct and everything is still
    // freed.
    auto* p = static_cast<P*>(x->private_data);
    ++*p->releases;
    for (T* c : p->children) {
        // A consumer that moves a child out sets the child's release to null. Calling it here
        // would then free the child's buffers under their new owner, so only the heap shell made
        // by the producer is deleted.
        if (c->release) c->release(c);
        delete c;
    }
    if (p->dictionary) {
        if (p->dictionary->release) p->dictionary->release(p->dictionary);
        delete p->dictionary;
    }
    delete p;
    // A null release is how the interface marks a struct as released. `x` itself is not freed
    // here: it belongs to the consumer, or to the parent that deletes it after this returns.
    x->release = nullptr;
}

// An array over `buffers` (std::nullopt: a null pointer).
ArrowArray produce(int64_t length, int64_t offset, int64_t null_count, std::vector<std::optional<Bytes>> buffers,
                   int* releases, std::vector<ArrowArray> children = {}, std::optional<ArrowArray> dictionary = {}) {
    // `length` counts the rows after `offset`, so the buffers have to cover offset + length rows.
    // Nothing here checks that, which lets the tests below pass numbers that do not match.
    auto* p = new ProducedArray{{}, {}, {}, nullptr, releases};
    p->storage.reserve(buffers.size());
    for (auto& b : buffers) {
        if (b) {
            p->storage.push_back(std::move(*b));
            // Taken after the move into storage, so the pointer is to the block that stays alive.
            // For an empty Bytes data() may be null as well, so a zero-sized buffer can look like
            // an absent one.
            p->buffers.push_back(p->storage.back().data());
        } else {
            p->buffers.push_back(nullptr);
        }
    }
    // The structs are copied bit by bit to the heap and ownership goes with the copy. The caller
    // must not release its own `children` or `dictionary` values afterwards, or the parts would be
    // freed twice.
    for (auto& c : children) p->children.push_back(new ArrowArray(c));
    if (dictionary) p->dictionary = new ArrowArray(*dictionary);
    ArrowArray a{};
    a.length = length;
    a.offset = offset;
    a.null_count = null_count;
    a.n_buffers = static_cast<int64_t>(p->buffers.size());
    a.buffers = p->buffers.data();
    a.n_children = static_cast<int64_t>(p->children.size());
    a.children = p->children.empty() ? nullptr : p->children.data();
    a.dictionary = p->dictionary;
    a.release = release_produced<ArrowArray, ProducedArray>;
    a.private_data = p;
    return a;
}

struct ProducedSchema {
    // Held as strings because ArrowSchema carries bare char pointers. They are set from c_str()
    // once the struct is in its final heap place, and stay valid until release.
    std::string format, name;
    std::vector<ArrowSchema*> children;
    ArrowSchema* dictionary = nullptr;
    int* releases;
};


// As with produce, the child and dictionary schemas passed in are taken over, and releasing the
// result releases them too. One release of a struct schema with two columns thus adds 3 to the
// counter.
ArrowSchema schema(const std::string& format, int* releases, std::vector<ArrowSchema> children = {},
                   std::optional<ArrowSchema> dictionary = {}, const std::string& name = "") {
    auto* p = new ProducedSchema{format, name, {}, nullptr, releases};
    for (auto& c : children) p->children.push_back(new ArrowSchema(c));
    if (dictionary) p->dictionary = new ArrowSchema(*dictionary);
    ArrowSchema s{};
    s.format = p->format.c_str();
    s.name = p->name.c_str();
    s.flags = ARROW_FLAG_NULLABLE;
    s.n_children = static_cast<int64_t>(p->children.size());
    s.children = p->children.empty() ? nullptr : p->children.data();
    s.dictionary = p->dictionary;
    s.release = release_produced<ArrowSchema, ProducedSchema>;
    s.private_data = p;
    return s;
}

// Appends the bytes of `v` in the machine's own order. memcpy is used because the position in a
// byte vector need not be aligned for T. Callers name T explicitly, since it fixes the width
// written.
template <class T>
void put(Bytes& out, T v) {
    const size_t at = out.size();
    out.resize(at + sizeof v);
    std::memcpy(out.data() + at, &v, sizeof v);
}

// Packs one bit per row, lowest bit first, with 1 for a valid row. For the six rows of kRows,
// where row 1 is null, the single byte is 0b111101.
Bytes validity_of(const Rows& rows) {
    Bytes bits((rows.size() + 7) / 8, 0);
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i]) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return bits;
}

int64_t nulls_of(const Rows& rows) {
    int64_t n = 0;
    for (const auto& r : rows) n += !r;
    return n;
}

// A string or binary array of `rows` with offsets of type Offset.
template <class Offset>
ArrowArray offsets_array(const Rows& rows, int* releases, int64_t offset = 0) {
    Bytes offsets, data;
    // There is one more offset than there are rows, beginning with 0. A null row adds no data and
    // repeats the previous offset: {"zero", null, "two"} gives 0, 4, 4, 7.
    put<Offset>(offsets, 0);
    for (const auto& r : rows) {
        if (r) data.insert(data.end(), r->begin(), r->end());
        put<Offset>(offsets, static_cast<Offset>(data.size()));
    }
    // A slice keeps the full buffers and only moves the start, so the reader has to add the offset
    // itself to both the bitmap and the offsets. The null count of -1 means "not computed", which
    // the interface allows.
    return produce(static_cast<int64_t>(rows.size()) - offset, offset, -1, {validity_of(rows), offsets, data},
                   releases);
}

// A string_view array: values up to 12 bytes inline, longer ones spread over
// two data buffers.
ArrowArray views_array(const Rows& rows, int* releases, int64_t offset = 0) {
    // Each view takes 16 bytes: a 4-byte length, then either 12 bytes of text or a 4-byte prefix,
    // a buffer number and a position in that buffer.
    Bytes views, data[2], sizes;
    for (size_t i = 0; i < rows.size(); ++i) {
        // A null row becomes a view of length 0, so only the validity bit tells it from an empty
        // string.
        const std::string v = rows[i].value_or("");
        put<int32_t>(views, static_cast<int32_t>(v.size()));
        if (v.size() <= 12) {
            // Padded with zeros to 12 bytes, so that the next view still starts on a multiple of
            // 16.
            Bytes inline_bytes(12, 0);
            std::memcpy(inline_bytes.data(), v.data(), v.size());
            views.insert(views.end(), inline_bytes.begin(), inline_bytes.end());
            continue;
        }
        // The position must be read before the text is appended. In kRows the 25-byte row 3 and
        // the 40-byte row 5 both have odd numbers, so they go to buffer 1 at positions 0 and 25.
        Bytes& buffer = data[i % 2];
        views.insert(views.end(), v.begin(), v.begin() + 4);
        put<int32_t>(views, static_cast<int32_t>(i % 2));
        put<int32_t>(views, static_cast<int32_t>(buffer.size()));
        buffer.insert(buffer.end(), v.begin(), v.end());
    }
    // The C interface puts the byte sizes of the data buffers in one last buffer of int64 values,
    // which is how a reader can check a view's bounds. For kRows they are 0 and 65.
    put<int64_t>(sizes, static_cast<int64_t>(data[0].size()));
    put<int64_t>(sizes, static_cast<int64_t>(data[1].size()));
    return produce(static_cast<int64_t>(rows.size()) - offset, offset, nulls_of(rows),
                   {validity_of(rows), views, data[0], data[1], sizes}, releases);
}

// Rows are numbered from 0 within each chunk, after its slice offset. row() returns false for a
// null, and the text is copied so that the result does not depend on the column's life.
Rows read_all(const TextColumn& column) {
    Rows out;
    for (size_t c = 0; c < column.chunks().size(); ++c) {
        const TextChunk& chunk = column.chunks()[c];
        for (int64_t i = 0; i < chunk.length; ++i) {
            std::string_view text;
            out.push_back(chunk.row(i, text) ? std::optional<std::string>(std::string(text)) : std::nullopt);
        }
    }
    return out;
}

// Covers a null, an empty text that is not null, texts on both sides of the 12-byte inline limit,
// and a character of two bytes.
const Rows kRows = {std::string("hello"), std::nullopt, std::string(""), std::string("a text longer than twelve"),
                    std::string("caf\xc3\xa9"), std::string(40, 'x')};

Rows tail(const Rows& rows, size_t from) { return Rows(rows.begin() + static_cast<long>(from), rows.end()); }

// ---- reading ----

struct LayoutCase {
    const char* name;
    const char* format;
    // A function pointer carries no default arguments, so the tests have to pass the slice offset
    // explicitly.
    ArrowArray (*make)(const Rows&, int*, int64_t);
};

TEST(ArrowTextColumn, EveryLayoutReadsItsRowsInPlaceSlicedOrNot) {
    const LayoutCase cases[] = {
        {"string", "u", offsets_array<int32_t>},  {"large_string", "U", offsets_array<int64_t>},
        {"string_view", "vu", views_array},       {"binary", "z", offsets_array<int32_t>},
        {"large_binary", "Z", offsets_array<int64_t>}, {"binary_view", "vz", views_array},
    };
    for (const LayoutCase& c : cases) {
        // Offset 2 cuts off "hello" and the null, leaving four rows that begin with the empty
        // text. A reader that forgot the offset in any buffer would return other rows.
        for (int64_t offset : {0, 2}) {
            int schema_releases = 0, array_releases = 0;
            {
                // Column and schema live in this inner block so that their destructors have run
                // before the releases are counted below.
                OwnedSchema s;
                *s.fill() = schema(c.format, &schema_releases);
                TextColumn column(std::move(s), "");
                ArrowArray a = c.make(kRows, &array_releases, offset);
                column.add_chunk(OwnedArray(&a));
                EXPECT_EQ(a.release, nullptr) << "taken over";
                // The last letter of the format decides: u and U, also after v, are text, while z
                // and Z are plain bytes.
                EXPECT_EQ(column.is_utf8(), std::tolower(c.format[std::strlen(c.format) - 1]) == 'u') << c.name;
                EXPECT_EQ(read_all(column), tail(kRows, static_cast<size_t>(offset))) << c.name << " offset " << offset;
                // Still unreleased after reading, because the chunk keeps the producer's buffers
                // and row() points into them.
                EXPECT_EQ(array_releases, 0);
            }
            EXPECT_EQ(schema_releases, 1) << c.name;
            EXPECT_EQ(array_releases, 1) << c.name;
        }
    }
}

TEST(ArrowTextColumn, DictionaryNullsComeFromIndicesAndValues) {
    int releases = 0;
    const Rows values = {std::string("zero"), std::nullopt, std::string("two")};
    Bytes indices;
    // The slice starts at the second index. Its rows are index 0 ("zero"), a slot that is null in
    // the bitmap though it stores 0, index 1 (a null value), and index 2 ("two").
    for (int8_t i : {2, 0, 0, 1, 2}) put<int8_t>(indices, i);
    const Rows shape = {std::string(), std::string(), std::nullopt, std::string(), std::string()};
    ArrowArray dict = offsets_array<int32_t>(values, &releases);
    // The null count of 1 covers just the null among the indices. The null that comes from the
    // dictionary's value is not part of it, so the reader cannot rely on this number alone.
    ArrowArray a = produce(4, 1, 1, {validity_of(shape), indices}, &releases, {}, dict);
    OwnedSchema s;
    *s.fill() = schema("c", &releases, {}, schema("u", &releases));
    {
        TextColumn column(std::move(s), "");
        column.add_chunk(OwnedArray(&a));
        EXPECT_EQ(read_all(column), (Rows{std::string("zero"), std::nullopt, std::nullopt, std::string("two")}));
    }
    EXPECT_EQ(releases, 4);  // two schemas, the indices and the dictionary (by the indices' release)
}

TEST(ArrowTextColumn, RecordBatchIsReadThroughItsNamedColumn) {
    int releases = 0;
    const Rows ids = {std::string("1"), std::string("2"), std::string("3")};
    const Rows texts = {std::string("a"), std::string("b"), std::nullopt};
    auto batch_schema = [&] {
        return schema("+s", &releases,
                      {schema("u", &releases, {}, {}, "id"), schema("u", &releases, {}, {}, "text")});
    };
    auto batch = [&] {
        // The struct's own offset of 1 applies on top of its columns, which have three rows and no
        // offset. Row 0 of the batch is therefore row 1 of "text", namely "b".
        return produce(2, 1, 0, {std::nullopt}, &releases,
                       {offsets_array<int32_t>(ids, &releases), offsets_array<int32_t>(texts, &releases)});
    };
    {
        OwnedSchema s;
        *s.fill() = batch_schema();
        TextColumn column(std::move(s), "text");
        ArrowArray a = batch();
        column.add_chunk(OwnedArray(&a));
        EXPECT_EQ(read_all(column), (Rows{std::string("b"), std::nullopt}));
    }
    OwnedSchema s;
    *s.fill() = batch_schema();
    try {
        // The schema has already been moved in when the constructor throws, so it must be released
        // during unwinding. The total below counts on that.
        TextColumn column(std::move(s), "");
        FAIL() << "two columns and no name";
    } catch (const ArrowTypeError& e) {
        EXPECT_STREQ(e.what(), "fennimar: the Arrow data has 2 columns ('id', 'text'); name the column of texts");
    }
    EXPECT_EQ(releases, 3 + 3 + 3);  // batch 1: schemas and arrays; batch 2: schemas only
}

TEST(ArrowTextColumn, TypesWithoutTextsAreRefusedByName) {
    // The first three formats are known and appear by type name in the message, also inside a
    // dictionary. The last is quoted as it stands.
    const std::pair<ArrowSchema (*)(int*), const char*> cases[] = {
        {[](int* r) { return schema("l", r); }, "fennimar: expected an array of strings, got int64"},
        {[](int* r) { return schema("+l", r, {schema("u", r)}); }, "fennimar: expected an array of strings, got list"},
        {[](int* r) { return schema("i", r, {}, schema("g", r)); },
         "fennimar: expected an array of strings, got dictionary<values=double>"},
        {[](int* r) { return schema("tsu:", r); }, "fennimar: expected an array of strings, got Arrow format \"tsu:\""},
    };
    for (const auto& [make, message] : cases) {
        int releases = 0;
        OwnedSchema s;
        *s.fill() = make(&releases);
        try {
            TextColumn column(std::move(s), "");
            ADD_FAILURE() << message;
        } catch (const ArrowTypeError& e) {
            EXPECT_STREQ(e.what(), message);
        }
        // At least one, because the nested cases count the child or dictionary schema as well and
        // reach 2.
        EXPECT_GE(releases, 1);
    }
}

// An array that breaks what its type or the interface promises: refused
// with a one-line message holding `words`, released at once, nothing kept.
struct BrokenCase {
    const char* name;
    const char* format;
    ArrowArray (*make)(int*);
    const char* words;
};

// Taking the array by reference lets N be deduced from the case list. The array of a case must
// have no children or dictionary, since the count checked below is exactly 1.
template <size_t N>
void expect_each_refused(const BrokenCase (&cases)[N]) {
    for (const BrokenCase& c : cases) {
        int releases = 0;
        OwnedSchema s;
        *s.fill() = schema(c.format, &releases);
        TextColumn column(std::move(s), "");
        ArrowArray a = c.make(&releases);
        try {
            column.add_chunk(OwnedArray(&a));
            ADD_FAILURE() << c.name;
        } catch (const ArrowInputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << c.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << c.name;
        }
        // The column still holds its schema here, so the 1 can only be the array. A second
        // release, or an array kept by the column, would change the count.
        EXPECT_EQ(releases, 1) << c.name << ": the refused array, released at once";
        EXPECT_EQ(column.size(), 0);
    }
}

TEST(ArrowTextColumn, BrokenLayoutsAreRefusedAndReleasedOnce) {
    const BrokenCase cases[] = {
        {"offsets go back", "u",
         [](int* r) {
             Bytes offsets;
             // The second row would run from 3 to 1 and have length -2, which as an unsigned size
             // would be enormous.
             for (int32_t o : {0, 3, 1}) put<int32_t>(offsets, o);
             return produce(2, 0, 0, {std::nullopt, offsets, Bytes(3, 'a')}, r);
         },
         "offsets that go back (row 2)"},
        {"missing offsets", "U", [](int* r) { return produce(2, 0, 0, {std::nullopt, std::nullopt, Bytes()}, r); },
         "no offsets buffer"},
        {"two buffers", "u", [](int* r) { return produce(0, 0, 0, {std::nullopt, Bytes(4, 0)}, r); }, "not 3"},
        {"view beyond its buffer", "vu",
         [](int* r) {
             // One view of length 20, so not inline, that points to position 0 of buffer 0. The
             // sizes buffer gives that buffer 10 bytes, and 0 + 20 goes beyond it.
             Bytes views, sizes;
             put<int32_t>(views, 20);
             put<int32_t>(views, 0);
             put<int32_t>(views, 0);
             put<int32_t>(views, 0);
             put<int64_t>(sizes, 10);
             return produce(1, 0, 0, {std::nullopt, views, Bytes(10, 'a'), sizes}, r);
         },
         "view outside its buffers at row 0"},
        {"negative offset", "u", [](int* r) { return produce(1, -1, 0, {std::nullopt, Bytes(8, 0), Bytes()}, r); },
         "negative length or offset"},
    };
    expect_each_refused(cases);
    int releases = 0;
    const Rows values = {std::string("only")};
    Bytes indices;
    // The dictionary has one value, so index 1 is the first one out of range.
    put<int16_t>(indices, 1);
    ArrowArray a = produce(1, 0, 0, {std::nullopt, indices}, &releases, {}, offsets_array<int32_t>(values, &releases));
    OwnedSchema s;
    *s.fill() = schema("s", &releases, {}, schema("u", &releases));
    TextColumn column(std::move(s), "");
    EXPECT_THROW(column.add_chunk(OwnedArray(&a)), ArrowInputError);
    // The indices and their dictionary. Both schemas are still held by the column.
    EXPECT_EQ(releases, 2);
}

// Producers that lie about the numbers the interface gives: no buffer sizes
// travel with them, so each number is checked before an address is computed
// from it (a wrapped product reads another row; a huge one reads unmapped
// memory).
TEST(ArrowTextColumn, LengthsOffsetsAndChildCountsThatLieAreRefusedBeforeUse) {
    // Chosen so that simple sums and products leave 64 bits: twice this is 2^63, one more than
    // int64_t holds, and four times this is 2^64, which wraps to 0.
    constexpr int64_t k62 = int64_t{1} << 62;
    const BrokenCase cases[] = {
        {"offset and length of 2^62", "u",
         [](int* r) {
             Bytes offsets(12, 0);
             return produce(k62, k62, 0, {std::nullopt, offsets, Bytes(2, 'a')}, r);
         },
         "whose sum overflows"},
        {"the largest length: the offsets' end overflows", "u",
         [](int* r) { return produce(INT64_MAX, 0, 0, {std::nullopt, Bytes(8, 0), Bytes()}, r); },
         "whose sum overflows"},
        {"offset 2^62, one row: the byte offset wraps", "u",
         [](int* r) {
             // With 4-byte offsets, 2^62 * 4 wraps to 0. An unchecked reader would take the valid
             // offsets 0 and 1 and return "a" as if nothing were wrong. The next case does the
             // same with 2^61 * 8.
             Bytes offsets;
             for (int32_t o : {0, 1, 2}) put<int32_t>(offsets, o);
             return produce(1, k62, 0, {std::nullopt, offsets, Bytes(2, 'a')}, r);
         },
         "offsets reaches past the end of memory"},
        {"large offsets 2^61 in", "U",
         [](int* r) { return produce(1, k62 / 2, 0, {std::nullopt, Bytes(16, 0), Bytes(2, 'a')}, r); },
         "offsets reaches past the end of memory"},
        {"a validity bitmap 2^60 rows in", "u",
         [](int* r) { return produce(1, int64_t{1} << 60, 0, {Bytes(1, 0xff), Bytes(8, 0), Bytes()}, r); },
         "validity bitmap reaches past the end of memory"},
        {"views 2^60 in", "vu",
         [](int* r) { return produce(1, int64_t{1} << 60, 0, {std::nullopt, Bytes(16, 0), Bytes(8, 0)}, r); },
         "views reaches past the end of memory"},
        {"children declared, no list", "u",
         [](int* r) {
             // A well-formed empty array whose public count is then changed. The release callback
             // goes by its own lists, so the array can still be freed properly when it is refused.
             ArrowArray a = produce(0, 0, 0, {std::nullopt, Bytes(4, 0), Bytes()}, r);
             a.n_children = 2;
             return a;
         },
         "no child list"},
        {"a negative buffer count", "u",
         [](int* r) {
             ArrowArray a = produce(0, 0, 0, {std::nullopt, Bytes(4, 0), Bytes()}, r);
             a.n_buffers = -3;
             return a;
         },
         "negative number of buffers or children"},
    };
    expect_each_refused(cases);

    // Dictionary indices 2^62 rows in: one byte each, so only the reach of
    // the buffer shows the lie.
    int releases = 0;
    ArrowArray d = produce(1, k62, 0, {std::nullopt, Bytes(1, 0)}, &releases, {},
                           offsets_array<int32_t>({std::string("v")}, &releases));
    OwnedSchema ds;
    *ds.fill() = schema("c", &releases, {}, schema("u", &releases));
    TextColumn dictionary_column(std::move(ds), "");
    EXPECT_THROW(dictionary_column.add_chunk(OwnedArray(&d)), ArrowInputError);
    EXPECT_EQ(releases, 2);

    // A record batch whose column sits 2^62 further than the batch's offset.
    ArrowArray b = produce(1, k62, 0, {std::nullopt}, &releases,
                           {produce(1, k62, 0, {std::nullopt, Bytes(8, 0), Bytes()}, &releases)});
    OwnedSchema bs;
    *bs.fill() = schema("+s", &releases, {schema("u", &releases, {}, {}, "text")});
    TextColumn batch_column(std::move(bs), "");
    // The two offsets add up to 2^63, so the check has to cover the sum of batch and column offset
    // and not just each number by itself.
    EXPECT_THROW(batch_column.add_chunk(OwnedArray(&b)), ArrowInputError);
}

TEST(ArrowTextColumn, AStructSchemaWithoutItsChildrenIsRefused) {
    for (const bool whole_list : {true, false}) {
        int releases = 0;
        ArrowSchema st = schema("+s", &releases, {schema("u", &releases), schema("u", &releases)});
        // Declared before the OwnedSchema that will point to it, so it outlives it. Its second
        // entry is the null child.
        std::vector<ArrowSchema*> holes = {st.children[0], nullptr};
        // n_children stays 2 in both runs: once there is no list at all, once the list has a null
        // in it.
        if (whole_list) st.children = nullptr;
        else st.children = holes.data();
        OwnedSchema s;
        *s.fill() = st;
        try {
            TextColumn column(std::move(s), "");
            ADD_FAILURE() << "accepted";
        } catch (const ArrowInputError& e) {
            EXPECT_NE(std::string(e.what()).find(whole_list ? "without their list" : "column 1 of the struct is missing"),
                      std::string::npos)
                << e.what();
        }
        // All three are released although the public child list is gone or has a hole, because the
        // callback goes by the producer's own list.
        EXPECT_EQ(releases, 3);  // the struct and its two columns
    }
}

// A stream of chunks, each made on request; fails at `fail_at` when set.
struct ProducedStream {
    std::vector<Rows> chunks;
    // Both the position in `chunks` and the number compared with fail_at. With fail_at at -1 the
    // two are never equal.
    size_t next = 0;
    int fail_at = -1;
    int* releases;
};

ArrowArrayStream stream_of(std::vector<Rows> chunks, int* releases, int fail_at = -1) {
    ArrowArrayStream st{};
    st.private_data = new ProducedStream{std::move(chunks), 0, fail_at, releases};
    // The callbacks are C function pointers, so these lambdas capture nothing and reach their
    // state through private_data.
    st.get_schema = [](ArrowArrayStream* self, ArrowSchema* out) {
        *out = schema("U", static_cast<ProducedStream*>(self->private_data)->releases);
        return 0;
    };
    st.get_next = [](ArrowArrayStream* self, ArrowArray* out) {
        auto* p = static_cast<ProducedStream*>(self->private_data);
        // Tested before the end of the stream and before `next` moves on. With fail_at 1 the first
        // chunk is delivered and the second request fails.
        if (static_cast<int>(p->next) == p->fail_at) return 5;  // EIO
        if (p->next == p->chunks.size()) {
            // The end is not an error: the call succeeds and hands out an array that is already
            // marked as released.
            out->release = nullptr;
            return 0;
        }
        *out = offsets_array<int64_t>(p->chunks[p->next++], p->releases);
        return 0;
    };
    st.get_last_error = [](ArrowArrayStream*) -> const char* { return "the disk went away"; };
    st.release = [](ArrowArrayStream* self) {
        auto* p = static_cast<ProducedStream*>(self->private_data);
        ++*p->releases;
        delete p;
        self->release = nullptr;
    };
    return st;
}

TEST(ArrowTextColumn, StreamChunksAreReadInOrderAndEveryPartReleasedOnce) {
    int releases = 0;
    {
        ArrowArrayStream st = stream_of({{std::string("a"), std::nullopt}, {}, {std::string("b")}}, &releases);
        TextColumn column = TextColumn::from_stream(OwnedStream(&st), "");
        EXPECT_EQ(read_all(column), (Rows{std::string("a"), std::nullopt, std::string("b")}));
        // Running totals of the rows, one more entry than there are chunks. The empty chunk in the
        // middle keeps its place and shows as the repeated 2.
        EXPECT_EQ(column.chunk_starts(), (std::vector<int64_t>{0, 2, 2, 3}));
        EXPECT_EQ(column.text_bytes(), 2u);
        // The schema and the three arrays are still held by the column, as its rows are read from
        // their buffers.
        EXPECT_EQ(releases, 1);  // the stream, once read
    }
    EXPECT_EQ(releases, 1 + 1 + 3);  // stream, schema, three arrays
    releases = 0;
    ArrowArrayStream st = stream_of({{std::string("a")}, {std::string("b")}}, &releases, 1);
    try {
        TextColumn::from_stream(OwnedStream(&st), "");
        FAIL() << "the stream failed";
    } catch (const ArrowInputError& e) {
        EXPECT_STREQ(e.what(), "fennimar: the Arrow stream failed to give its next array: the disk went away");
    }
    // The stream, the schema and the one array that was delivered before the failure.
    EXPECT_EQ(releases, 3);
}

// ---- encoding and counting ----

class ArrowEncode : public ::testing::Test {
protected:
    void SetUp() override {
        fennimar_testdata::write_small_encoding(dir_.path(), "tiny", "cl100k");
        tok_ = Tokenizer::load(dir_.path(), "tiny");
    }
    // The arrays built here always have 64-bit offsets, so `format` has to be a large type such as
    // "U" or "Z". With "u" the same buffer would be read as 32-bit offsets.
    TextColumn column_of(const std::vector<Rows>& chunks, const char* format = "U") {
        OwnedSchema s;
        *s.fill() = schema(format, &releases_);
        TextColumn column(std::move(s), "");
        for (const Rows& rows : chunks) {
            ArrowArray a = offsets_array<int64_t>(rows, &releases_);
            column.add_chunk(OwnedArray(&a));
        }
        return column;
    }
    // Declared before the tokenizer, so the directory is destroyed after it.
    fennimar_testdata::TempDir dir_;
    std::unique_ptr<Tokenizer> tok_;
    int releases_ = 0;
};

TEST_F(ArrowEncode, RowsGiveTheIdsOfSingleCallsOnAnyNumberOfWorkers) {
    std::vector<Rows> chunks(3);
    // Every seventh row goes to chunk 0 and the others go by i % 3, which gives chunks of 1286,
    // 857 and 857 rows. Every eleventh row is null, 273 in all.
    for (int i = 0; i < 3000; ++i)
        chunks[static_cast<size_t>(i % 7 == 0 ? 0 : i % 3)].push_back(
            i % 11 == 0 ? std::nullopt : std::optional<std::string>("the thing " + std::to_string(i) + " is ing"));
    const TextColumn column = column_of(chunks);
    for (uint32_t threads : {1u, 2u, 5u}) {
        const TokenLists lists = encode_text_column(*tok_, column, threads, false);
        const std::vector<int64_t> counts = count_text_column(*tok_, column, threads, std::nullopt);
        ASSERT_EQ(lists.rows(), column.size());
        int64_t row = 0, nulls = 0;
        for (const Rows& rows : chunks) {
            for (const auto& text : rows) {
                // An empty bitmap stands for "no nulls". Otherwise row 10, for example, is bit 2
                // of byte 1.
                const bool valid = (lists.validity.empty() || ((lists.validity[row >> 3] >> (row & 7)) & 1));
                EXPECT_EQ(valid, text.has_value()) << row;
                std::vector<uint32_t> expected;
                // A null row leaves `expected` empty, so it must come out as an empty list and a
                // count of 0, along with its cleared validity bit.
                if (text) tok_->encode_ordinary(*text, expected);
                nulls += !text;
                // Offsets and ids run on across the chunks, so `row` is never reset between them.
                // This is what shows that the work of several threads was joined in row order.
                const std::vector<uint32_t> got(lists.ids.begin() + lists.offsets[row],
                                                lists.ids.begin() + lists.offsets[row + 1]);
                EXPECT_EQ(got, expected) << row;
                EXPECT_EQ(counts[static_cast<size_t>(row)], static_cast<int64_t>(expected.size())) << row;
                ++row;
            }
        }
        EXPECT_EQ(lists.null_count, nulls);
    }
}

TEST_F(ArrowEncode, TheFirstInvalidRowIsReportedAndNothingReturned) {
    std::vector<Rows> chunks(2);
    for (int i = 0; i < 2000; ++i) chunks[i < 1000 ? 0 : 1].push_back(std::string("fine text ") + std::to_string(i));
    (*chunks[1][700])[3] = '\xff';            // row 1700, byte 3
    // The first two bytes of a three-byte character. This second bad row lies after row 1700, so a
    // worker may meet it first, yet the error must name 1700 for any number of threads.
    chunks[1][900] = std::string("ab\xe2\x82");  // row 1900: cut off
    const TextColumn column = column_of(chunks);
    for (uint32_t threads : {1u, 2u, 4u}) {
        try {
            encode_text_column(*tok_, column, threads, false);
            FAIL() << "invalid UTF-8 encoded";
        } catch (const InvalidUtf8Row& e) {
            EXPECT_STREQ(e.what(), "fennimar: row 1700 of the array is not valid UTF-8 (at byte 3)");
        }
        // A limit must not let the count skip the validity check.
        EXPECT_THROW(count_text_column(*tok_, column, threads, 5), InvalidUtf8Row);
    }
    // The same bytes as binary are just bytes.
    const TextColumn binary = column_of(chunks, "Z");
    EXPECT_EQ(encode_text_column(*tok_, binary, 2, false).rows(), 2000);
}

TEST_F(ArrowEncode, CountWithALimitPassesItOnlyForLongerRows) {
    const std::string long_text(3000, 'a');
    const TextColumn column = column_of({{std::string("the"), long_text}});
    const std::vector<int64_t> counts = count_text_column(*tok_, column, 1, 10);
    // The limit of 10 leaves the count of a short row exact. For the long row the test only asks
    // for more than 10, so the count there may stop early.
    EXPECT_EQ(counts[0], 1);
    EXPECT_GT(counts[1], 10);
    // Without a limit the full count is required, equal to that of a single call.
    EXPECT_EQ(count_texts(*tok_, {"the", long_text}, 2, std::nullopt)[1],
              static_cast<int64_t>(tok_->count_ordinary(long_text)));
}

// ---- export ----

TEST(ArrowTokenLists, ExportSharesTheIdsAndLivesUntilTheLastRelease) {
    auto lists = std::make_shared<TokenLists>();
    lists->ids = {5, 6, 7};
    // Three rows: [5, 6], a null with an empty range, and [7]. The bitmap 0b101 clears the bit of
    // row 1.
    lists->offsets = {0, 2, 2, 3};
    lists->validity = {0b101};
    lists->null_count = 1;
    // Watches the lists without owning them, so that the test can tell when the last consumer has
    // let go.
    std::weak_ptr<const TokenLists> watch = lists;
    ArrowSchema s{};
    ArrowArray a{};
    export_token_lists(lists, default_layout(*lists, false), &s, &a);
    EXPECT_STREQ(s.format, "+l");
    ASSERT_EQ(s.n_children, 1);
    EXPECT_STREQ(s.children[0]->format, "I");
    EXPECT_EQ(a.length, 3);
    EXPECT_EQ(a.null_count, 1);
    EXPECT_EQ(a.buffers[0], lists->validity.data());
    // "+l" has 32-bit offsets, so here they are compared by value. The ids and the bitmap are
    // compared by address, as those are shared.
    const auto* offsets = static_cast<const int32_t*>(a.buffers[1]);
    EXPECT_EQ(std::vector<int32_t>(offsets, offsets + 4), (std::vector<int32_t>{0, 2, 2, 3}));
    ASSERT_EQ(a.n_children, 1);
    EXPECT_EQ(a.children[0]->buffers[1], lists->ids.data());  // no copy
    // Drops the test's own reference. From here on the exported structs alone keep the lists
    // alive.
    lists.reset();
    // A consumer moves the values out, releases the list, and reads the
    // values later: they are still there.
    ArrowArray values = *a.children[0];
    a.children[0]->release = nullptr;
    a.release(&a);
    EXPECT_EQ(a.release, nullptr);
    s.release(&s);
    EXPECT_EQ(s.release, nullptr);
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(static_cast<const uint32_t*>(values.buffers[1])[2], 7u);
    values.release(&values);
    // The moved child held the last reference, so releasing it frees the lists.
    EXPECT_TRUE(watch.expired());
}

TEST(ArrowTokenLists, RequestedLayoutsAreHonouredWhereTheRowsFit) {
    TokenLists lists;
    lists.ids = {1};
    lists.offsets = {0, 1};
    int releases = 0;
    struct Case {
        const char* list;
        const char* item;
        bool honoured;
        ListLayout layout;
    };
    // "i" asks for signed and "I" for unsigned 32-bit ids; "+L" asks for 64-bit offsets. Items of
    // 64 bits and list views are declined by returning false, and the layout is then not looked
    // at.
    const Case cases[] = {{"+l", "i", true, {false, true}},  {"+L", "I", true, {true, false}},
                          {"+L", "i", true, {true, true}},   {"+l", "l", false, {}},
                          {"+vl", "I", false, {}}};
    for (const Case& c : cases) {
        ArrowSchema request = schema(c.list, &releases, {schema(c.item, &releases)});
        ListLayout got{};
        EXPECT_EQ(requested_layout(request, lists, got), c.honoured) << c.list << c.item;
        if (c.honoured) {
            EXPECT_EQ(got.large, c.layout.large);
            EXPECT_EQ(got.signed_ids, c.layout.signed_ids);
        }
        request.release(&request);
    }
    // Five requests of two schemas each, released by the test itself: requested_layout only reads
    // the request and does not take it over.
    EXPECT_EQ(releases, 10);
    auto shared = std::make_shared<TokenLists>(std::move(lists));
    ArrowSchema s{};
    ArrowArray a{};
    export_token_lists(shared, {true, true}, &s, &a);
    EXPECT_STREQ(s.format, "+L");
    EXPECT_STREQ(s.children[0]->format, "i");
    // 64-bit offsets match the stored ones, so the large layout exports them without a copy,
    // unlike "+l" above.
    EXPECT_EQ(a.buffers[1], shared->offsets.data());
    a.release(&a);
    s.release(&s);
    // Releasing array and schema gave up every reference the export had taken.
    EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
