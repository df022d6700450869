#pragma once
// Disc images of our own for tests and benchmarks: a GameCube ISO (header, DOL, file-system table, second
// header block, level packs), and CISO, WIA and RVZ files made from an ISO. RVZ junk runs come from the
// reference vectors that tests/support/rvz_junk_vectors.py wrote, never from the runtime's generator.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

void putBe32(Bytes& b, std::size_t at, std::uint32_t v);
void putBe64(Bytes& b, std::size_t at, std::uint64_t v);

// One run of junk bytes as the reference script made it: where it starts in its 32 KiB block, its seed, its bytes.
struct JunkVector {
    std::uint32_t position = 0;
    std::array<std::uint32_t, 17> seed{};
    Bytes bytes;
};

bool readJunkVectors(const std::string& path, std::vector<JunkVector>& out, std::string& error);

// Junk placed on a disc: [offset, offset + length) holds the generator's output for this seed.
struct JunkSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::array<std::uint32_t, 17> seed{};
};

struct DiscFile {
    std::string path;  // "dir/name", no leading slash
    Bytes bytes;
};

// A resource of a level pack: its three-character name ("l05") and bytes.
struct LevelResource {
    std::string name;
    Bytes bytes;
};

struct IsoSpec {
    std::string gameId = "GKVE52";
    std::uint8_t revision = 0;
    std::string title = "Anvaris test disc";
    Bytes dol;      // the boot executable; empty gives a minimal one
    Bytes header2;  // the second header block (0x2000 bytes); empty gives a pattern
    std::vector<DiscFile> files;
    std::uint32_t fileAlign = 0x8000;
    // Each vector goes after the files at the next offset whose place in its 32 KiB block is the vector's.
    std::vector<JunkVector> junk;
    std::uint64_t minSize = 0;  // zero-padded up to this
};

struct PlacedFile {
    std::string path;
    std::uint64_t offset;
    std::uint64_t size;
};

struct Iso {
    Bytes bytes;
    std::vector<PlacedFile> files;
    std::vector<JunkSpan> junk;
    std::uint32_t dolOffset = 0, fstOffset = 0, fstSize = 0;
};

Iso makeIso(const IsoSpec& spec);

// Writes at `isoPath` a disc of 1 MiB or more that boots the DOL at `dolPath` (one of our guest programs); false,
// with `error` set, when either file fails.
bool writeProgramIso(const std::string& dolPath, const std::string& isoPath, std::string& error);

// Appends "Anvis2/lvlPack<name>.dir" (the index: a header line, then "name offset size 0 0" lines) and the
// ".dat" file holding the resources.
void addLevelPack(IsoSpec& spec, const std::string& name, const std::vector<LevelResource>& resources);

// A DOL with one text section at 0x80003100 (the entry) and one data section, sized as asked.
Bytes minimalDol(std::size_t textSize, std::size_t dataSize);

struct CisoOptions {
    std::uint32_t blockSize = 0x8000;
    // Blocks of zeros are left out; their flag bytes take these values in turn (anything but 1 means absent).
    Bytes absentFlags = {0};
    std::uint64_t cutTail = 0;  // bytes cut off the end of the file
};

Bytes makeCiso(const Bytes& iso, const CisoOptions& options);

// The parts of a WIA/RVZ file, as written: for tests that need a file no encoder would make.
struct WiaGroup {
    Bytes stored;  // as in the file: a zstd frame when `zstd`
    bool zstd = false;
    std::uint32_t packedSize = 0;
};

struct WiaRaw {
    std::uint64_t offset = 0, size = 0;
    std::uint32_t firstGroup = 0, groups = 0;
};

struct WiaLayout {
    bool rvz = true;
    std::uint32_t compression = 5;  // 0 none, 5 zstd (also compresses the tables)
    std::uint32_t chunkSize = 0x20000;
    std::uint64_t discSize = 0;
    std::array<std::uint8_t, 0x80> discHead{};
    std::vector<WiaRaw> raw;
    std::vector<WiaGroup> groups;
    std::uint32_t discType = 1;
    std::uint32_t partitions = 0;
    std::uint32_t discStructSize = 0xDC;
};

// The file; groupOffsets (when given) receives each group's file offset.
Bytes writeWia(const WiaLayout& layout, std::vector<std::uint64_t>* groupOffsets = nullptr);

// Where the fields of the disc struct are in a written file.
inline constexpr std::size_t kWiaDiscStruct = 0x48;
inline constexpr std::size_t kWiaRawCount = kWiaDiscStruct + 0xB4;
inline constexpr std::size_t kWiaRawTable = kWiaDiscStruct + 0xB8;
inline constexpr std::size_t kWiaRawStored = kWiaDiscStruct + 0xC0;
inline constexpr std::size_t kWiaGroupCount = kWiaDiscStruct + 0xC4;
inline constexpr std::size_t kWiaGroupTable = kWiaDiscStruct + 0xC8;
inline constexpr std::size_t kWiaGroupStored = kWiaDiscStruct + 0xD0;

struct WiaOptions {
    bool rvz = true;
    std::uint32_t compression = 5;
    std::uint32_t chunkSize = 0x20000;
    int level = 3;
    // Raw-data entries as (offset, size); empty gives one from 0x80 to the end of the disc.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    // RVZ: these spans become junk runs; groups holding one are packed.
    std::vector<JunkSpan> junk;
    // RVZ: pack every group, in literal runs of at most maxLiteral bytes.
    bool packAll = false;
    std::uint32_t maxLiteral = 0x7FFFFFFF;
};

WiaLayout wiaLayout(const Bytes& iso, const WiaOptions& options);
inline Bytes makeWia(const Bytes& iso, const WiaOptions& options) { return writeWia(wiaLayout(iso, options)); }

}  // namespace testsupport
