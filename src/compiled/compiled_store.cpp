#include "compiled/compiled_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "compiled/compiled_format.h"
#include "compiled/mapped_file.h"
#include "compiled/warm_memo.h"
#include "compiled/warm_piece_cache.h"

namespace fennimar {

namespace compiled {
std::string build_abi() { return std::string("fennimar ") + FENNIMAR_VERSION + (sizeof(void*) == 8 ? " 64" : " 32"); }
}  // namespace compiled

namespace {

bool host_is_little_endian() {
    const uint32_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

int64_t mtime_ns_of(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool stamp_of(const std::string& path, FileStamp& out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
    out.size = static_cast<uint64_t>(st.st_size);
    out.mtime_ns = mtime_ns_of(st);
    out.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

// The tokenizer mapped from the compiled file at path, or null with `why`
// set when the file is absent or must not be used.
// When data files were only touched or copied (other times, same contents),
// `restamped` becomes the file's image with their current times, so that
// later processes need not hash them again.
std::unique_ptr<Tokenizer> open_current(const std::string& path, const std::string& data_dir,
                                        const std::string& encoding, std::string& why,
                                        CompiledImage* restamped = nullptr) {
    auto mapped = MappedFile::open(path);
    if (!mapped) return nullptr;
    try {
        CompiledContents c = read_compiled_image(mapped->data(), mapped->size(), mapped, mapped.get());
        if (c.tokenizer->name != encoding) throw CompiledFileError("made for encoding " + c.tokenizer->name);
        std::vector<SourceRecord> now;
        const std::string changed = changed_source(data_dir, c.sources, restamped ? &now : nullptr);
        if (!changed.empty()) throw CompiledFileError("data file changed since: " + changed);
        if (!now.empty()) *restamped = restamped_image(mapped->data(), mapped->size(), now);
        c.tokenizer->data_dir = data_dir;
        c.tokenizer->built_tables = false;
        return std::move(c.tokenizer);
    } catch (const CompiledFileError& e) {
        why = e.what();
        return nullptr;
    }
}

}  // namespace

std::string compiled_file_suffix() {
    return std::string("@") + FENNIMAR_VERSION + "-f" + std::to_string(compiled::kFormatVersion) +
           (sizeof(void*) == 8 ? "-64" : "-32") + ".fmc";
}

std::string compiled_file_name(const std::string& encoding) { return encoding + compiled_file_suffix(); }

std::string compiled_path(const std::string& data_dir, const std::string& encoding) {
    return data_dir + "/" + compiled_file_name(encoding);
}

std::vector<SourceRecord> describe_sources(const std::string& data_dir, const std::vector<std::string>& names) {
    std::vector<SourceRecord> out;
    for (const std::string& name : names) {
        SourceRecord rec;
        rec.name = name;
        const std::string path = data_dir + "/" + name;
        FileStamp stamp;
        if (stamp_of(path, stamp)) {
            const auto sha = sha256_of_file(path);
            if (sha) {
                rec.present = true;
                rec.size = stamp.size;
                rec.mtime_ns = stamp.mtime_ns;
                rec.inode = stamp.inode;
                rec.ctime_ns = stamp.ctime_ns;
                rec.sha256 = *sha;
            }
        }
        out.push_back(std::move(rec));
    }
    return out;
}

std::string changed_source(const std::string& data_dir, const std::vector<SourceRecord>& recorded,
                           std::vector<SourceRecord>* restamped) {
    if (restamped) restamped->clear();
    std::vector<SourceRecord> now = recorded;
    bool stale = false, stable = true;
    for (SourceRecord& rec : now) {
        if (rec.name.find('/') != std::string::npos || rec.name[0] == '.') return rec.name;
        const std::string path = data_dir + "/" + rec.name;
        FileStamp before, after;
        const bool present = stamp_of(path, before);
        if (present != rec.present) return rec.name;
        if (!present) continue;
        if (before.size == rec.size && before.mtime_ns == rec.mtime_ns && before.inode == rec.inode &&
            before.ctime_ns == rec.ctime_ns)
            continue;
        // Touched, copied or replaced: the contents decide.
        const auto sha = sha256_of_file(path);
        if (!sha || *sha != rec.sha256) return rec.name;
        // The hash is of the file stamped before it only if nothing wrote to
        // the file meanwhile (every write moves the change time).
        stable = stable && stamp_of(path, after) && after == before;
        rec.size = before.size;
        rec.mtime_ns = before.mtime_ns;
        rec.inode = before.inode;
        rec.ctime_ns = before.ctime_ns;
        stale = true;
    }
    if (restamped && stale && stable) *restamped = std::move(now);
    return {};
}

std::map<std::string, FileStamp> stamp_directory(const std::string& dir) {
    std::map<std::string, FileStamp> stamps;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return stamps;
    while (const struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        FileStamp stamp;
        if (stamp_of(dir + "/" + name, stamp)) stamps.emplace(name, stamp);
    }
    ::closedir(d);
    return stamps;
}

bool sources_changed_since(const std::string& data_dir, const std::vector<std::string>& names,
                           const std::map<std::string, FileStamp>& before) {
    for (const std::string& name : names) {
        FileStamp now;
        const bool present = stamp_of(data_dir + "/" + name, now);
        const auto it = before.find(name);
        if (present != (it != before.end())) return true;
        if (present && !(now == it->second)) return true;
    }
    return false;
}

void remove_abandoned_temporaries(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp.";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string tmp = dir + "/" + name;
        const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(tmp.c_str());
        ::close(fd);
    }
    ::closedir(d);
}

bool write_file_atomically(const std::string& path, const void* data, size_t size) {
    remove_abandoned_temporaries(path);
    static std::atomic<uint64_t> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(now) + "." +
                            std::to_string(counter.fetch_add(1));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Held until the rename: a temporary whose lock can be taken was left by
    // a writer that died (see remove_abandoned_temporaries). Another process
    // may take it in the instant between the open and this call and remove
    // the file; the rename then fails, and that is no error.
    ::flock(fd, LOCK_EX | LOCK_NB);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t left = size;
    bool ok = true;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;  // before the close lets the lock go
    if (!ok) ::unlink(tmp.c_str());
    ::close(fd);  // the data are on disk already (fsync)
    if (!ok) return false;
    // Make the rename itself durable; failing here loses nothing.
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

std::unique_ptr<Tokenizer> open_compiled_or_build(const std::string& data_dir, const std::string& encoding) {
    // The tables are written in this machine's byte order and read in place.
    if (!host_is_little_endian()) return Tokenizer::load(data_dir, encoding);
    const std::string path = compiled_path(data_dir, encoding);
    std::string refusal;
    CompiledImage restamped;
    if (auto t = open_current(path, data_dir, encoding, refusal, &restamped)) {
        // Data files copied or touched since the file was written: its
        // record is renewed once (the tables stay as they are), instead of
        // every later process hashing them again. Another process may have
        // rewritten the file meanwhile; the renewed record still names the
        // data files as hashed here, so a change since is seen next time.
        if (!restamped.empty() &&
            write_file_atomically(path, restamped.data(), restamped.size() * sizeof(uint64_t))) {
            std::string ignored;
            if (auto renewed = open_current(path, data_dir, encoding, ignored)) return renewed;
        }
        return t;
    }

    std::unique_ptr<Tokenizer> built;
    const std::map<std::string, FileStamp> before_build = stamp_directory(data_dir);
    try {
        built = Tokenizer::load(data_dir, encoding);
    } catch (const std::exception& e) {
        if (refusal.empty()) throw;
        throw std::runtime_error("fennimar: cannot use the compiled file " + path + " (" + refusal +
                                 ") and cannot rebuild it: " + e.what());
    }
    warm_pair_memo(built->vocab);
    warm_piece_cache(*built);
    const CompiledImage image = write_compiled_image(*built, describe_sources(data_dir, built->source_files));
    built->tables_digest = image_digest(image);
    // Checked after the record is taken, so that a change anywhere between
    // the build's reading and the hashing is seen.
    if (sources_changed_since(data_dir, built->source_files, before_build)) return built;
    if (write_file_atomically(path, image.data(), image.size() * sizeof(uint64_t))) {
        // Map what was written, so that other processes share these pages.
        std::string ignored;
        if (auto t = open_current(path, data_dir, encoding, ignored)) {
            t->built_tables = true;  // mapped, but this process did the building
            return t;
        }
    }
    return built;
}

}  // namespace fennimar
