// Every truncation and a sample of single-byte corruptions of a small valid
// file of each data format must give either a valid table or exactly the
// error message of that format, and leave no file open. Run under
// AddressSanitizer (make test-sanitize), the failed loads also prove that
// nothing leaks.

#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "small_data_files.h"
#include "core/special_tokens_file.h"
#include "core/tokenizer.h"
#include "unicode/nfc.h"
#include "unicode/uniclass.h"
#include "vocab/vocabulary.h"

namespace fennimar {
namespace {

using fennimar_testdata::FileImage;
using fennimar_testdata::TempDir;
using fennimar_testdata::write_file;

// Damages small valid data files, loads them and compares the exception text with the exact
// message expected for that damage. The first tests call the loaders of the single formats through
// the table built by formats, where each row carries a valid image, its loader and functions that
// predict the messages. The later tests write a complete small encoding into a temporary
// directory, spoil one file and construct a Tokenizer from it. Loads run through outcome, which
// turns success into an empty string so that one comparison covers both results. Several tests
// also count open descriptors before and after to catch a file left open.
size_t open_fd_count() {
    size_t n = 0;
    // The count includes the entries "." and ".." and the descriptor of this directory stream
    // itself, so it has a meaning only when compared with another count taken the same way. If the
    // directory cannot be opened, the result is 0.
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Runs the loader; returns "" on success, else the exception's message.
std::string outcome(const std::function<void()>& load) {
    // Only runtime_error counts as a refusal; an exception of another type, such as bad_alloc from
    // an absurd size, passes through and fails the test.
    try {
        load();
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// The texts that may stand in the parentheses of a bad-vocabulary message. The corruption test
// accepts any of them, so a new reason in the loader has to be added here too.
const std::vector<std::string> kVocabReasons = {
    "truncated header", "token count out of range (max 262144 ids)", "truncated record",
    "token length out of range", "truncated token bytes", "truncated rank",
    "rank out of range", "duplicate rank", "trailing bytes"};

// One data format with a valid file, the loader for it and two predictions: the exact result for a
// cut at a given length, and the wider set of messages for arbitrary damage, where the exact one
// is hard to foretell.
struct Format {
    const char* name;
    FileImage image;
    std::function<void(const char*)> load;
    // The exact message a cut to `length` bytes must give ("" = loads).
    std::function<std::string(const FileImage&, size_t, const std::string&)> truncated;
    // Every message the format may give for any content.
    std::function<std::set<std::string>(const std::string&)> messages;
};

std::vector<Format> formats() {
    using namespace fennimar_testdata;
    // For formats with a single message: every cut short of the full size gives the prefix and the
    // path, and the full size gives the empty string of a successful load. The returned function
    // outlives this call, so it copies the pointer, which is valid because the prefixes passed in
    // are string literals.
    auto fixed = [](const char* prefix) {
        return [prefix](const FileImage& f, size_t len, const std::string& path) {
            return len < f.bytes.size() ? std::string(prefix) + path : std::string();
        };
    };
    // The matching set for the corruption test, holding just that one message.
    auto only = [](const char* prefix) {
        return [prefix](const std::string& path) { return std::set<std::string>{std::string(prefix) + path}; };
    };
    // The special tokens include a text with the bytes ff 00 78, which has to be built with an
    // explicit length because of the NUL in it, and a text of 64 characters.
    return {
        {"special tokens",
         special_file({{100257, "<|endoftext|>"}, {7, std::string("\xff\x00x", 3)}, {9, std::string(64, 'z')}}),
         [](const char* p) {
             // The table read is thrown away; only whether and how the call fails matters here.
             std::vector<SpecialToken> s;
             read_special_tokens(p, s);
         },
         fixed("fennimar: bad special-tokens file: "), only("fennimar: bad special-tokens file: ")},
        {"vocabulary", vocab_file(small_vocab_tokens()),
         [](const char* p) { load_vocabulary(p); },
         [](const FileImage& f, size_t len, const std::string& path) {
             // The vocabulary loader says why it refused a file, so the image is asked which
             // reason belongs to a cut at this length.
             return len < f.bytes.size() ? "fennimar: bad vocab file (" + f.truncation_reason(len) + "): " + path
                                         : std::string();
         },
         [](const std::string& path) {
             std::set<std::string> m;
             for (const auto& r : kVocabReasons) m.insert("fennimar: bad vocab file (" + r + "): " + path);
             // This message does not have the form of the others, so it is added separately.
             m.insert("fennimar: trie too large for packed e2 (max 2^20 nodes): " + path);
             return m;
         }},
        {"three-class table", uniclass_file(small_class_sections(false)),
         [](const char* p) { load_uniclass(p); }, fixed("fennimar: bad uniclass file: "),
         only("fennimar: bad uniclass file: ")},
        {"five-class table", uniclass_file(small_class_sections(true)),
         [](const char* p) { load_uniclass_o200k(p); }, fixed("fennimar: bad uniclass file: "),
         only("fennimar: bad uniclass file: ")},
        {"nfc table", nfc_file(small_nfc_data()), [](const char* p) { load_nfc_table(p); },
         fixed("fennimar: bad nfc table: "), only("fennimar: bad nfc table: ")},
    };
}

TEST(MalformedFiles, EveryTruncationGivesTheFormatsExactMessage) {
    TempDir dir;
    // Taken before the first load, so a descriptor left open by any format or any length shows up
    // in the check at the end.
    const size_t fds = open_fd_count();
    for (const Format& fmt : formats()) {
        const std::string path = dir.file("data.bin");
        // The upper bound is inclusive: the last round writes the whole file and expects it to
        // load, which shows that the image was valid to begin with.
        for (size_t len = 0; len <= fmt.image.bytes.size(); ++len) {
            write_file(path, fmt.image.bytes.substr(0, len));
            EXPECT_EQ(outcome([&] { fmt.load(path.c_str()); }), fmt.truncated(fmt.image, len, path))
                << fmt.name << " cut to " << len << " of " << fmt.image.bytes.size() << " bytes";
        }
    }
    EXPECT_EQ(open_fd_count(), fds) << "a loader left a file open";
}

TEST(MalformedFiles, SingleByteCorruptionsGiveAValidTableOrTheFormatsMessage) {
    TempDir dir;
    const size_t fds = open_fd_count();
    for (const Format& fmt : formats()) {
        const std::string path = dir.file("data.bin");
        // The messages contain the path, so the set can be built only once the path is known.
        const std::set<std::string> allowed = fmt.messages(path);
        const std::string& good = fmt.image.bytes;
        // Every position near the ends (headers, last record), every 11th
        // position in between; four new values each.
        for (size_t pos = 0; pos < good.size(); pos += (pos < 48 || pos + 48 > good.size()) ? 1 : 11) {
            // Unsigned, so that the comparison with v below works for bytes from 0x80 up, where a
            // plain char may be negative.
            const unsigned char b = static_cast<unsigned char>(good[pos]);
            // All bits clear, all bits set, the lowest bit flipped and the highest bit flipped:
            // 0x61 is replaced by 00, ff, 60 and e1 in turn.
            for (unsigned char v : {0x00, 0xFF, b ^ 0x01, b ^ 0x80}) {
                // A byte that is already 00 or ff would give back the good file, which tests
                // nothing.
                if (v == b) continue;
                std::string bad = good;
                bad[pos] = static_cast<char>(v);
                write_file(path, bad);
                const std::string msg = outcome([&] { fmt.load(path.c_str()); });
                // Some changes, such as another letter in a token's text, can leave a file that is
                // still well formed, so a successful load is accepted as well.
                EXPECT_TRUE(msg.empty() || allowed.count(msg))
                    << fmt.name << ", byte " << pos << " set to " << int(v) << ": " << msg;
            }
        }
    }
    EXPECT_EQ(open_fd_count(), fds) << "a loader left a file open";
}

TEST(MalformedFiles, VocabularyProblemsAreNamedInFileOrder) {
    using fennimar_testdata::vocab_file;
    TempDir dir;
    const std::string path = dir.file("v.vocab");
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;  // nullptr: loads
    };
    // The smallest file with two tokens. Its last four bytes are the rank of "b", which the
    // out-of-range row below cuts off and replaces with 2, one more than the highest rank allowed
    // for two tokens.
    const std::string ab = vocab_file({"a", "b"}).bytes;
    // The count rows consist of a header alone, yet expect the count message and not a truncation,
    // so the count is judged before any record is read. The length bytes 00 01 mean 256, one more
    // than the 255 bytes a token may have. The last two rows must load: ranks need not ascend, and
    // the same bytes may occur under two ranks.
    const std::vector<Case> cases = {
        {"count 0", u32(0), "token count out of range (max 262144 ids)"},
        {"count 262145", u32(262145), "token count out of range (max 262144 ids)"},
        {"length 0", u32(1) + std::string("\0\0", 2) + u32(0), "token length out of range"},
        {"length 256", u32(1) + std::string("\0\x01", 2) + std::string(256, 'x') + u32(0), "token length out of range"},
        {"rank out of range", vocab_file({"a", "b"}, {0, 1}).bytes.substr(0, ab.size() - 4) + u32(2), "rank out of range"},
        {"duplicate rank", vocab_file({"a", "b"}, {0, 0}).bytes, "duplicate rank"},
        {"one trailing byte", ab + "x", "trailing bytes"},
        {"descending ranks", vocab_file({"a", "b", "ab"}, {2, 1, 0}).bytes, nullptr},
        {"repeated bytes", vocab_file({"a", "b", "a"}).bytes, nullptr},
    };
    for (const Case& c : cases) {
        write_file(path, c.bytes);
        const std::string want = c.reason ? "fennimar: bad vocab file (" + std::string(c.reason) + "): " + path : "";
        EXPECT_EQ(outcome([&] { load_vocabulary(path.c_str()); }), want) << c.name;
    }
}

// ---- whole construction of a defined encoding ----

// The definition file cut at every length: each prefix either defines the
// encoding (scanner, NFC switch and id offset as far as written) or fails
// with the bad-line or bad-scanner message, after which nothing is left.
TEST(MalformedFiles, DefinitionFileTruncationsThroughConstruction) {
    TempDir dir;
    // Puts all data files in place; only the definition is then overwritten in each round, so
    // every difference in the result comes from the prefix.
    fennimar_testdata::write_small_encoding(dir.path(), "tiny", "cl100k");
    const std::string enc_path = dir.file("tiny.enc");
    // Cuts inside the last number are valid definitions with a smaller offset: 7, 70, 700, 7000
    // and finally 70000.
    const std::string text = "scanner=o200k\nnfc=1\nid_offset=70000\n";
    for (size_t len = 0; len <= text.size(); ++len) {
        const std::string prefix = text.substr(0, len);
        write_file(enc_path, prefix);
        // What the prefix says, line by line (no line here is long or holds NUL).
        std::string scanner, want;
        bool nfc = false;
        uint32_t offset = 0;
        size_t start = 0;
        // Stops at the first line with an error, because the parser too reports only the first
        // one.
        while (start < prefix.size() && want.empty()) {
            size_t end = prefix.find('\n', start);
            std::string line = prefix.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // A last line without a newline still counts, while a newline at the very end does not
            // start another, empty line.
            start = end == std::string::npos ? prefix.size() : end + 1;
            // A cut name such as "scanner=o2" is no error at this point; it is judged after all
            // lines are read. The two empty values are tested before the general branches for
            // their keys, since "nfc=" would otherwise pass as off and std::stoul would throw on
            // an empty number.
            if (line.rfind("scanner=", 0) == 0) scanner = line.substr(8);
            else if (line == "nfc=") want = "fennimar: bad nfc in " + enc_path + ": '' (0 | 1)";
            else if (line.rfind("nfc=", 0) == 0) nfc = line.substr(4) == "1";
            else if (line == "id_offset=")
                want = "fennimar: bad id_offset in " + enc_path + ": '' (a decimal number from 0 to 4294967295)";
            else if (line.rfind("id_offset=", 0) == 0) offset = static_cast<uint32_t>(std::stoul(line.substr(10)));
            else want = "fennimar: bad line in " + enc_path + ": " + line;
        }
        // The specials follow the base ids at offset 0; a cut offset that
        // puts the base ids over them is refused.
        const uint32_t base_count = static_cast<uint32_t>(fennimar_testdata::small_vocab_tokens().size());
        // Reached only if no line was bad, since the whole definition is parsed before the name is
        // checked. This covers the empty prefix too, whose scanner is an empty string.
        if (want.empty() && scanner != "o200k")
            want = "fennimar: bad scanner in " + enc_path + ": '" + scanner + "' (cl100k | o200k | llama3 | qwen | tekken | gpt2)";
        else if (want.empty() && offset != 0 && offset <= base_count)
            want = "fennimar: bad special-tokens file (id " + std::to_string(base_count) + " is a base id (" +
                   std::to_string(offset) + " to " + std::to_string(offset + base_count - 1) +
                   "); check the encoding's id_offset): " + dir.file("tiny.special");

        // Declared outside the lambda so that the tokenizer can be examined after the load.
        std::unique_ptr<Tokenizer> t;
        const std::string got = outcome([&] { t = Tokenizer::load(dir.path(), "tiny"); });
        // Has to stop the test on a mismatch: t is null after a failed load, and the checks below
        // dereference it.
        ASSERT_EQ(got, want) << "definition cut to " << len << " bytes: \"" << prefix << "\"";
        if (want.empty()) {
            EXPECT_TRUE(t->scan_o200k);
            EXPECT_FALSE(t->scan_tekken);
            EXPECT_EQ(t->normalize_nfc, nfc) << len;
            EXPECT_EQ(t->id_offset, offset) << len;
        }
    }
}

// Each data file of a defined encoding cut short (at a sample of lengths):
// construction fails with exactly the loader's message, or succeeds where a
// cut leaves a valid file (never for these files, whose every byte counts).
TEST(MalformedFiles, DataFileTruncationsThroughConstruction) {
    using namespace fennimar_testdata;
    // One data file together with a scanner and NFC setting under which damage to that file must
    // be noticed.
    struct Case {
        const char* scanner;
        bool nfc;
        const char* file;
        const char* message_prefix;  // nullptr: the vocabulary's reason-bearing message
    };
    // The class table depends on the scanner: qwen is paired with the three-class file and tekken
    // with the five-class one. The table for NFC is tried with the switch on.
    const std::vector<Case> cases = {
        {"cl100k", false, "tiny.vocab", nullptr},
        {"qwen", false, "uniclass.bin", "fennimar: bad uniclass file: "},
        {"tekken", false, "uniclass_o200k.bin", "fennimar: bad uniclass file: "},
        {"llama3", true, "nfc.bin", "fennimar: bad nfc table: "},
        {"o200k", false, "tiny.special", "fennimar: bad special-tokens file: "},
    };
    const size_t fds = open_fd_count();
    for (const Case& c : cases) {
        // A new directory for each case, so nothing from the previous scanner's files remains.
        TempDir dir;
        write_small_encoding(dir.path(), "tiny", c.scanner, c.nfc);
        const std::string path = dir.file(c.file);
        std::string full;
        {
            // The block closes the stream before the file is rewritten and before descriptors are
            // counted at the end.
            std::ifstream in(path, std::ios::binary);
            full.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // Built from the same tokens as the encoding's own vocabulary, so the reason it gives for
        // a length fits the file on disk.
        const FileImage vocab_image = vocab_file(small_vocab_tokens());
        // Every length within 40 bytes of either end and every 17th in between, because each round
        // constructs a whole tokenizer. The full length is left out, as it would load.
        for (size_t len = 0; len < full.size(); len += (len < 40 || len + 40 > full.size()) ? 1 : 17) {
            write_file(path, full.substr(0, len));
            const std::string want = c.message_prefix
                                         ? c.message_prefix + path
                                         : "fennimar: bad vocab file (" + vocab_image.truncation_reason(len) + "): " + path;
            EXPECT_EQ(outcome([&] { Tokenizer::load(dir.path(), "tiny"); }), want) << c.file << " cut to " << len;
        }
        // Putting the complete file back must make the same directory load again, which shows that
        // the failures came from the cuts alone.
        write_file(path, full);
        EXPECT_EQ(outcome([&] { Tokenizer::load(dir.path(), "tiny"); }), "") << c.file << " restored";
    }
    EXPECT_EQ(open_fd_count(), fds) << "construction left a file open";
}

// Files that are each well formed but do not fit together, or values a
// damaged file could carry: construction refuses them, naming the file. The
// starting point is laid out like tekken: specials at ids 0 to 2, base ids
// from 1000.
TEST(MalformedFiles, ContradictoryValuesThroughConstruction) {
    using namespace fennimar_testdata;
    std::vector<std::string> no_tilde = small_vocab_tokens();
    // The token list has the single bytes at the positions of their values, so the character's
    // code, 0x7e, is also the index to remove. The file stays well formed; it only lacks a token
    // for that byte.
    no_tilde.erase(no_tilde.begin() + '~');
    const uint32_t n = static_cast<uint32_t>(small_vocab_tokens().size());
    // The range as the messages print it, both ends included.
    const std::string base_ids = std::to_string(1000) + " to " + std::to_string(1000 + n - 1);
    // Each row replaces one file of an encoding that loads. Where the message names another file
    // than the one replaced, as when the definition loses its offset and the specials are blamed,
    // want uses {special} in place of {path}. In the last row only 96 ids are left from 4294967200
    // to 4294967295, fewer than the vocabulary needs.
    const struct {
        const char* rule;
        const char* file;
        std::string content;
        std::string want;  // {path} stands for the file's path
    } rows[] = {
        {"a byte without a token", "tiny.vocab", vocab_file(no_tilde).bytes,
         "fennimar: bad vocab file (no token for the byte 0x7e): {path}"},
        {"no id_offset line: the base ids cover the specials", "tiny.enc", "scanner=tekken\n",
         "fennimar: bad special-tokens file (id 0 is a base id (0 to " + std::to_string(n - 1) +
             "); check the encoding's id_offset): {special}"},
        {"special id among the base ids", "tiny.special", special_file({{0, "<a>"}, {1005, "<b>"}}).bytes,
         "fennimar: bad special-tokens file (id 1005 is a base id (" + base_ids +
             "); check the encoding's id_offset): {path}"},
        {"special id given twice", "tiny.special", special_file({{0, "<a>"}, {0, "<b>"}}).bytes,
         "fennimar: bad special-tokens file (id 0 given twice): {path}"},
        {"special text given twice", "tiny.special", special_file({{0, "<a>"}, {1, "<a>"}}).bytes,
         "fennimar: bad special-tokens file (a text given twice, with id 1): {path}"},
        {"base ids past 2^32 - 1", "tiny.enc", "scanner=tekken\nid_offset=4294967200\n",
         "fennimar: bad id_offset in {path}: '4294967200' (base ids would pass 4294967295)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rule);
        TempDir dir;
        write_small_encoding(dir.path(), "tiny", "tekken", false, 1000);
        // Replaces the specials with three at ids 0 to 2, which stay clear of the base ids only as
        // long as the offset of 1000 is in force.
        write_file(dir.file("tiny.special"), special_file({{0, "<s>"}, {1, "</s>"}, {2, "[INST]"}}).bytes);
        // The starting point must load, or the refusal checked below could have a cause other than
        // the replaced file.
        ASSERT_EQ(outcome([&] { Tokenizer::load(dir.path(), "tiny"); }), "");
        write_file(dir.file(row.file), row.content);
        std::string want = row.want;
        // Fills in the paths, which are known only now that the directory exists. Each mark is
        // replaced once, and a message without the mark is left as it is.
        for (const auto& [mark, path] : {std::pair<std::string, std::string>{"{path}", dir.file(row.file)},
                                         {"{special}", dir.file("tiny.special")}})
            if (want.find(mark) != std::string::npos) want.replace(want.find(mark), mark.size(), path);
        EXPECT_EQ(outcome([&] { Tokenizer::load(dir.path(), "tiny"); }), want);
    }
}

}  // namespace
}  // namespace fennimar
