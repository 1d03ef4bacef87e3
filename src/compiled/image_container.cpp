// The container of compiled images: header, section table, checksum and
// the record of the data files (see image_container.h).

#include "compiled/image_container.h"

#include <algorithm>
#include <cstring>

#include "compiled/checksum.h"

namespace fennimar {
namespace compiled {
namespace {

// Rounds up by integer division, leaving exact multiples alone: with an alignment of 8, 13 gives
// 20 / 8 * 8 = 16, and 16 stays 16.
constexpr size_t align_up(size_t n, size_t alignment = kAlignment) { return (n + alignment - 1) / alignment * alignment; }

// Sections whose bytes do not take part in the tables' digest: the memo and
// the piece caches' seed are caches, and the source records hold file times.
bool in_digest(uint32_t id) { return id != kPairMemo && id != kPieceCacheSeed && id != kSources; }

// The checksum covers everything after itself.
void write_checksum(uint8_t* base, size_t size) {
    // The first 16 bytes (magic and the checksum itself) stay out of the sum, so this must run
    // after every other byte is final, and size must be at least 16.
    const uint64_t sum = xxh64(base + 16, size - 16);
    for (int i = 0; i < 8; ++i) base[8 + i] = static_cast<uint8_t>(sum >> (8 * i));
}

}  // namespace

// Works in two passes: the first fixes every offset and so the file size, the second copies the
// bytes and chains the digest. The sections added by pointer are read only here, so their memory
// must still be alive.
CompiledImage ImageWriter::finish() const {
    std::vector<Part> parts = parts_;
    // Sorting makes layout and digest independent of the order of the add() calls.
    std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.id < b.id; });
    size_t offset = align_up(kHeaderSize + kEntrySize * parts.size());
    std::vector<size_t> offsets;
    for (const Part& p : parts) {
        // The memo starts on a page so that it can be mapped copy-on-write.
        if (p.id == kPairMemo) offset = align_up(offset, kMemoAlignment);
        offsets.push_back(offset);
        // An empty section takes no room and shares its offset with what follows; as the last one
        // its offset equals the file size, which the reader accepts.
        offset = align_up(offset + p.bytes);
    }
    const size_t file_size = offset;
    // Zero-filled, so the padding between sections has fixed bytes and equal input gives an equal
    // checksum.
    CompiledImage image(file_size / 8, 0);
    uint8_t* base = reinterpret_cast<uint8_t*>(image.data());
    uint64_t digest = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (parts[i].bytes) std::memcpy(base + offsets[i], parts[i].data, parts[i].bytes);
        // Each hash is seeded with the previous one and the section id, so moving the same bytes
        // to another section changes the digest.
        if (in_digest(parts[i].id)) digest = xxh64(parts[i].data, parts[i].bytes, digest ^ parts[i].id);
    }
    std::vector<uint8_t> header;
    put_bytes(header, kMagic, 8);
    put_u64(header, 0);  // checksum, filled in below
    const uint32_t marker = kByteOrderMarker;
    put_bytes(header, &marker, 4);  // native order: a reader of the other order sees it reversed
    put_u32(header, kFormatVersion);
    std::string abi = build_abi();
    // Pads or cuts to the fixed field width; the reader does the same to its own string before
    // comparing.
    abi.resize(kBuildAbiSize, '\0');
    put_bytes(header, abi.data(), kBuildAbiSize);
    put_u64(header, file_size);
    put_u64(header, digest);
    put_u32(header, static_cast<uint32_t>(parts.size()));
    put_u32(header, 0);
    for (size_t i = 0; i < parts.size(); ++i) {
        put_u32(header, parts[i].id);
        put_u32(header, parts[i].elem);
        put_u64(header, offsets[i]);
        put_u64(header, parts[i].bytes);
    }
    std::memcpy(base, header.data(), header.size());
    write_checksum(base, file_size);
    return image;
}

// The order of the checks matters: the length comes first so that the fixed header reads stay in
// bounds, and the checksum is verified before the section table is used.
ImageReader::ImageReader(const uint8_t* data, size_t size) : base_(data), size_(size) {
    if (size < kHeaderSize) refuse("truncated header");
    if (std::memcmp(data, kMagic, 8) != 0) refuse("not a compiled tokenizer file");
    uint32_t marker;
    std::memcpy(&marker, data + 16, 4);
    if (marker != kByteOrderMarker) refuse("written on a machine of the other byte order");
    if (load_le32(data + 20) != kFormatVersion) refuse("format version " + std::to_string(load_le32(data + 20)));
    std::string abi = build_abi();
    abi.resize(kBuildAbiSize, '\0');
    if (std::memcmp(data + 24, abi.data(), kBuildAbiSize) != 0) refuse("written by another build");
    if (load_le64(data + 56) != size) refuse("truncated or extended (size differs from the header)");
    if (xxh64(data + 16, size - 16) != load_le64(data + 8)) refuse("checksum mismatch");
    digest_ = load_le64(data + 64);
    const uint32_t count = load_le32(data + 72);
    // The count is capped and the table must fit in the image before any entry is read.
    if (count > kMaxSections || kHeaderSize + size_t{count} * kEntrySize > size) refuse("bad section table");
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = data + kHeaderSize + size_t{i} * kEntrySize;
        const uint32_t id = load_le32(e), elem = load_le32(e + 4);
        const uint64_t off = load_le64(e + 8), bytes = load_le64(e + 16);
        // The id indexes entries_, so it is bounded first; a second section with the same id is
        // refused.
        if (id == 0 || id >= kSectionEnd || entries_[id].present) refuse("bad section id");
        // This also rules out zero, by which the next check would divide.
        if (elem != 1 && elem != 2 && elem != 4 && elem != 8) refuse("bad element size");
        // Written as a subtraction because off + bytes could wrap around; off > size is tested
        // first so that size - off cannot. With size 1000 and off 992, 8 bytes fit and 16 are
        // refused.
        if (off % kAlignment != 0 || off > size || bytes > size - off || bytes % elem != 0)
            refuse("section " + std::to_string(id) + " out of bounds");
        entries_[id] = Entry{true, elem, off, bytes};
    }
}

// Apart from the name every record has a fixed length, so the same names give the same total size
// whatever the stamps are. restamped_image relies on this to overwrite the section in place.
std::vector<uint8_t> source_records(const std::vector<SourceRecord>& sources) {
    std::vector<uint8_t> src;
    put_u32(src, static_cast<uint32_t>(sources.size()));
    for (const SourceRecord& s : sources) {
        put_u32(src, static_cast<uint32_t>(s.name.size()));
        put_bytes(src, s.name.data(), s.name.size());
        src.push_back(s.present ? 1 : 0);
        put_u64(src, s.size);
        put_u64(src, static_cast<uint64_t>(s.mtime_ns));
        put_u64(src, s.inode);
        put_u64(src, static_cast<uint64_t>(s.ctime_ns));
        put_bytes(src, s.sha256.data(), s.sha256.size());
    }
    return src;
}

// Names, sizes and times are checked here; whether they still describe the
// data files is the store's question.
std::vector<SourceRecord> read_source_records(const ImageReader& r) {
    std::vector<SourceRecord> out;
    RecordReader src(r.array<uint8_t>(kSources));
    const uint32_t n_sources = src.u32();
    if (n_sources > 16) refuse("sources: bad count");
    for (uint32_t i = 0; i < n_sources; ++i) {
        SourceRecord rec;
        const uint32_t len = src.u32();
        if (len == 0 || len > 4096) refuse("sources: bad name");
        rec.name.assign(reinterpret_cast<const char*>(src.take(len)), len);
        const uint8_t present = *src.take(1);
        if (present > 1) refuse("sources: bad record");
        rec.present = present != 0;
        rec.size = src.u64();
        rec.mtime_ns = static_cast<int64_t>(src.u64());
        rec.inode = src.u64();
        rec.ctime_ns = static_cast<int64_t>(src.u64());
        std::memcpy(rec.sha256.data(), src.take(32), 32);
        out.push_back(std::move(rec));
    }
    // Leftover bytes mean the count and the records disagree.
    if (!src.done()) refuse("sources: trailing bytes");
    return out;
}

}  // namespace compiled

using namespace compiled;

uint64_t image_digest(const CompiledImage& image) {
    // Byte 64 is where finish() puts the digest, after the file size at 56.
    return load_le64(reinterpret_cast<const uint8_t*>(image.data()) + 64);
}

CompiledImage restamped_image(const uint8_t* data, size_t size, const std::vector<SourceRecord>& sources) {
    // Repeats all header, checksum and table checks, and throws CompiledFileError if one fails.
    const ImageReader r(data, size);
    const Span<uint8_t> old = r.array<uint8_t>(kSources);
    const std::vector<uint8_t> records = source_records(sources);
    // A record of another length would run into the next section or leave old bytes behind; the
    // caller takes the empty result as nothing to write.
    if (records.size() != old.size || size % sizeof(uint64_t) != 0) return {};
    CompiledImage image(size / sizeof(uint64_t));
    uint8_t* base = reinterpret_cast<uint8_t*>(image.data());
    std::memcpy(base, data, size);
    // The section's distance from the start of the old image is also its place in the copy.
    std::memcpy(base + (old.data - data), records.data(), records.size());
    // The stored digest stays valid because kSources is not part of it, but the checksum covers
    // these bytes and must be redone.
    write_checksum(base, size);
    return image;
}

}  // namespace fennimar
