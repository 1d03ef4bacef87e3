#pragma once
// Where compiled files live and when they are used, rebuilt and written.
//
// "<data_dir>/<encoding>@<build>.fmc" is used when its header, checksum and tables
// check out, it was made for `encoding`, and the data files it records are
// unchanged (the same size, modification and change times and inode, or
// else the same SHA-256).
// Data files that were only touched or copied (the same SHA-256 under another
// time) get their record renewed in the file once, so that later processes
// compare times again instead of hashing megabytes at every load.
// Otherwise the tokenizer is built from the data files and the compiled file
// written atomically (a temporary file, fsync, rename): processes racing to
// write it each rename a complete file of their own. A data directory that
// cannot be written is no error; the tokenizer built in memory is used. A
// data file that changes between the build reading it and its record being
// taken makes the build keep its tables to itself: they are used, the file
// is not written, and the next process builds again.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compiled/compiled_image.h"
#include "core/tokenizer.h"

namespace fennimar {

// Each build names its compiled files after itself,
// "<encoding>@<release>-f<format version>-<pointer bits>.fmc", so that installs
// of other releases sharing a data directory keep theirs side by side instead
// of rewriting one file in turn. Files of builds no longer in use stay until
// `fennimar clean` removes them.
std::string compiled_file_suffix();
// The compiled file's name in a data directory, and its path there.
std::string compiled_file_name(const std::string& encoding);
std::string compiled_path(const std::string& data_dir, const std::string& encoding);

// The record of data files `names` (relative to data_dir) as they are now.
std::vector<SourceRecord> describe_sources(const std::string& data_dir, const std::vector<std::string>& names);

// Empty when every recorded data file is unchanged; else what changed. A
// file whose size or time differs from the record but whose contents hash
// the same is unchanged; when there are such files, `restamped` (if given)
// becomes the record with their current sizes and times, unless one was
// written to while it was being hashed.
std::string changed_source(const std::string& data_dir, const std::vector<SourceRecord>& recorded,
                           std::vector<SourceRecord>* restamped = nullptr);

// What tells a file apart from its next version: identity, size and the
// modification and change times (every write and rename sets the change
// time, and no caller can set it back).
struct FileStamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp& o) const {
        return device == o.device && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns &&
               ctime_ns == o.ctime_ns;
    }
};

// The stamps of the files directly in `dir`, by name.
std::map<std::string, FileStamp> stamp_directory(const std::string& dir);

// Whether any of the data files `names` (relative to data_dir) is not the
// file stamped in `before` (changed, replaced, created or removed since).
// A build that read such a file may hold the old contents under the new
// file's record, so its compiled file must not be written.
bool sources_changed_since(const std::string& data_dir, const std::vector<std::string>& names,
                           const std::map<std::string, FileStamp>& before);

// Removes the temporaries "<path>.tmp.*" that writers killed before their
// rename left behind: those no running writer holds locked.
void remove_abandoned_temporaries(const std::string& path);

// Writes data[0..size) to path through a temporary file in the same
// directory, locked while it is written, after removing abandoned ones.
// Returns false (leaving nothing behind) when it cannot.
bool write_file_atomically(const std::string& path, const void* data, size_t size);

// Tokenizer::open (compiled/open_tokenizer.cpp) for a name that is safe to
// join into a path.
std::unique_ptr<Tokenizer> open_compiled_or_build(const std::string& data_dir, const std::string& encoding);

}  // namespace fennimar
