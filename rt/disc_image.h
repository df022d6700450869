// The player's disc image: one synchronous reader over ISO/GCM, CISO, WIA and RVZ files, and the disc's layouts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace disc {

// The GameCube disc header (the console's format, big-endian).
inline constexpr uint32_t kDiscMagic = 0xC2339F3D;
inline constexpr uint32_t kMagicOffset = 0x01C;
inline constexpr uint32_t kTitleOffset = 0x020;
inline constexpr uint32_t kDolOffsetField = 0x420;
inline constexpr uint32_t kFstOffsetField = 0x424;
inline constexpr uint32_t kFstSizeField = 0x428;
inline constexpr uint32_t kFstMaxSizeField = 0x42C;
inline constexpr uint32_t kHeaderSize = 0x440;
// The second header block follows the header; boot copies it into guest memory.
inline constexpr uint32_t kHeader2Size = 0x2000;

// The boot executable's header: 7 text then 11 data sections.
inline constexpr uint32_t kDolHeaderSize = 0x100;
inline constexpr int kDolSections = 18;
inline constexpr uint32_t kDolSectionOffsets = 0x00;
inline constexpr uint32_t kDolSectionAddresses = 0x48;
inline constexpr uint32_t kDolSectionSizes = 0x90;
inline constexpr uint32_t kDolEntry = 0xE0;

// A disc image of one file. Not thread-safe: a WIA/RVZ read updates its group cache. A WIA/RVZ image decodes on
// helper threads that it starts and stops itself: the whole groups of one read, shared out, and, while reads move
// forward, the groups after the last read before they are asked for.
class Image {
public:
    virtual ~Image() = default;
    // Fills dst with the len disc bytes at offset; false when they cannot be produced (dst is then undefined).
    virtual bool read(uint64_t offset, void* dst, uint32_t len) = 0;
    virtual uint64_t size() const = 0;
    // "ISO", "CISO", "WIA" or "RVZ".
    virtual const char* kind() const = 0;
};

// Opens a path, or "fd:" and an inherited descriptor number (duplicated, never closed). Null with err replaced
// by the reason on failure; err is untouched on success.
std::unique_ptr<Image> open(const std::string& path, std::string& err);

// The whole boot executable: header and every section, up to the end of the furthest one.
bool readDol(Image& image, std::string& dol, std::string& err);

// One file of the disc's file-system table: its full path ("dir/name", no leading "/"), disc offset and size.
struct FileEntry {
    std::string path;
    uint32_t offset;
    uint32_t size;
};

// The files of a file-system table in table order. Entries and names are taken only from the given bytes: a table
// that points past itself ends there, with the files read up to that point.
std::vector<FileEntry> parseFileTable(const uint8_t* fst, uint32_t size);

// The disc's files from the table the header names; false (err set) when the header or the table cannot be read.
bool readFileTable(Image& image, std::vector<FileEntry>& files, std::string& err);

inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

}  // namespace disc
