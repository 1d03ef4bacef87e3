// The layers of src/: each folder may include only the folders below it, so
// that a building block never depends on what is built from it. Read from
// the #include lines of every file under src/; the C++ twin of
// tests/python/package/test_package_layout.py.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Which folders each folder of src/ may include besides itself. vocab and
// bpe are one layer: the vocabulary owns the merge tables, and the piece
// encoders read the vocabulary.
const std::map<std::string, std::set<std::string>> kMayInclude = {
    {"base", {}},
    {"unicode", {"base"}},
    {"vocab", {"base", "unicode", "bpe"}},
    {"bpe", {"base", "unicode", "vocab"}},
    {"scan", {"base", "unicode", "vocab", "bpe"}},
    {"core", {"base", "unicode", "vocab", "bpe", "scan"}},
    {"compiled", {"base", "unicode", "vocab", "bpe", "scan", "core"}},
    {"encode", {"base", "unicode", "vocab", "bpe", "scan", "core"}},
    {"chat", {"base", "unicode", "vocab", "bpe", "scan", "core", "encode"}},
    {"arrow", {"base", "unicode", "vocab", "bpe", "scan", "core", "encode"}},
    {"python", {"base", "unicode", "vocab", "bpe", "scan", "core", "compiled", "encode", "chat", "arrow"}},
    // Linked into the release wheels only (CMake's FENNIMAR_GLIBC_BASELINE):
    // glibc functions bound to older versions, which know nothing of the rest.
    {"wheel", {}},
};

// Tokenizer is declared in core/tokenizer.h, but the members that encode or
// open a compiled file are defined in the folder that holds their work, so
// that core itself never needs encode/ or compiled/. Each out-of-line member
// is listed here with the folder its definition lives in; core's own files
// may not call a member that lives above it.
const std::map<std::string, std::string> kTokenizerMemberHome = {
    {"load", "core"},
    {"set_scanner", "core"},
    {"scanner_kind", "core"},
    {"n_vocab", "core"},
    {"is_special_token", "core"},
    {"eot_token", "core"},
    {"open", "compiled"},
    {"encode_ordinary", "encode"},
    {"count_ordinary", "encode"},
    {"encode_with_special", "encode"},
    {"encode_allowed", "encode"},
    {"encode_batch", "encode"},
};

// Empty when `folder` may include `included` (a path as written in the
// #include line), otherwise what is wrong.
std::string layer_violation(const std::string& folder, const std::string& included) {
    const auto slash = included.find('/');
    if (slash == std::string::npos) return "";  // a file of the same folder
    const std::string target = included.substr(0, slash);
    if (target == folder) return "";
    const auto rules = kMayInclude.find(folder);
    if (rules == kMayInclude.end()) return "folder src/" + folder + " has no row in the layer table";
    if (!kMayInclude.count(target)) return "\"" + included + "\" names no folder of src/";
    if (!rules->second.count(target)) return "src/" + folder + " may not include \"" + included + "\"";
    return "";
}

fs::path source_root() {
    const char* env = std::getenv("FENNIMAR_SOURCE_DIR");
    return fs::path(env != nullptr ? env : FENNIMAR_SOURCE_DIR) / "src";
}

TEST(SourceLayers, TheCheckRefusesUpwardIncludes) {
    struct Row {
        const char* folder;
        const char* included;
        bool allowed;
    };
    const Row rows[] = {
        {"vocab", "base/table.h", true},
        {"vocab", "bpe/merge_tables.h", true},
        {"vocab", "core/tokenizer.h", false},
        {"bpe", "core/tokenizer.h", false},
        {"core", "compiled/compiled_store.h", false},
        {"base", "unicode/utf8.h", false},
        {"compiled", "core/tokenizer.h", true},
        {"encode", "compiled/compiled_store.h", false},
        {"python", "compiled/compiled_store.h", true},
        {"scan", "piece_loop.h", true},
        {"scan", "nowhere/x.h", false},
        {"arrow", "encode/item_workers.h", true},
        {"encode", "arrow/text_column.h", false},
        {"wheel", "base/table.h", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(layer_violation(row.folder, row.included).empty(), row.allowed)
            << row.folder << " -> " << row.included;
}

// Calls every file of src/ with (its folder, its path relative to src/'s
// parent, its lines).
template <typename Visit>
void for_each_source(Visit visit) {
    const fs::path root = source_root();
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp") continue;
        std::ifstream in(entry.path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        visit(fs::relative(entry.path(), root).begin()->string(),
              fs::relative(entry.path(), root.parent_path()).string(), lines);
    }
}

TEST(SourceLayers, EveryIncludeOfSrcKeepsItsLayer) {
    ASSERT_TRUE(fs::is_directory(source_root())) << source_root();
    const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<std::string> problems;
    size_t files = 0;
    for_each_source([&](const std::string& folder, const std::string& path, const std::vector<std::string>& lines) {
        ++files;
        for (size_t i = 0; i < lines.size(); ++i) {
            std::smatch m;
            if (!std::regex_search(lines[i], m, include_line)) continue;
            const std::string problem = layer_violation(folder, m[1].str());
            if (!problem.empty()) problems.push_back(path + ":" + std::to_string(i + 1) + ": " + problem);
        }
    });
    EXPECT_GT(files, 50u);
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

TEST(SourceLayers, TokenizerMembersAreDefinedInTheirListedFolder) {
    // A definition starts its line with the return type (or the name itself)
    // and names Tokenizer::member( ; calls inside a body are indented.
    const std::regex definition(R"(^[A-Za-z_][\w:<>,\s\*&]*\bTokenizer::(\w+)\()");
    std::vector<std::string> problems;
    std::set<std::string> seen;
    for_each_source([&](const std::string& folder, const std::string& path, const std::vector<std::string>& lines) {
        for (size_t i = 0; i < lines.size(); ++i) {
            std::smatch m;
            if (!std::regex_search(lines[i], m, definition)) continue;
            const std::string member = m[1].str();
            seen.insert(member);
            const auto home = kTokenizerMemberHome.find(member);
            if (home == kTokenizerMemberHome.end())
                problems.push_back(path + ":" + std::to_string(i + 1) + ": Tokenizer::" + member +
                                   " has no row in kTokenizerMemberHome");
            else if (home->second != folder)
                problems.push_back(path + ":" + std::to_string(i + 1) + ": Tokenizer::" + member +
                                   " belongs in src/" + home->second);
        }
    });
    for (const auto& [member, folder] : kTokenizerMemberHome)
        if (!seen.count(member)) problems.push_back("Tokenizer::" + member + " is defined nowhere (src/" + folder + ")");
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

TEST(SourceLayers, CoreCallsNoTokenizerMemberDefinedAboveIt) {
    std::vector<std::string> problems;
    for_each_source([&](const std::string& folder, const std::string& path, const std::vector<std::string>& lines) {
        if (folder != "core" || fs::path(path).extension() != ".cpp") return;
        for (size_t i = 0; i < lines.size(); ++i)
            for (const auto& [member, home] : kTokenizerMemberHome) {
                if (home == "core") continue;
                // open and load are static, called as Tokenizer::open; the
                // rest are called on an object.
                const bool is_static = member == "open" || member == "load";
                const std::regex call(is_static ? "\\bTokenizer::" + member + "\\(" : "(\\.|->)" + member + "\\(");
                if (std::regex_search(lines[i], call))
                    problems.push_back(path + ":" + std::to_string(i + 1) + ": core calls " + member +
                                       ", which is defined in src/" + home);
            }
    });
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace
