// The GameCube memory card's file system on a raw card image: format, check, list, read and write save files.
// Every function works on the image it is given; none keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rt::card {

constexpr uint32_t kBlockSize = 8192;
constexpr uint32_t kSystemBlocks = 5;  // header, two directories, two allocation tables
constexpr uint32_t kEntrySize = 64;
constexpr uint32_t kEntries = 127;
constexpr uint32_t kMinImage = kSystemBlocks * kBlockSize;

// One save file of a card, from its directory entry.
struct FileInfo {
    std::string gameCode;
    std::string makerCode;
    std::string fileName;
    uint32_t modified = 0;
    uint16_t blocks = 0;
};

// The card's checksum pair over n bytes (n even) of big-endian words; 0xFFFF is stored as 0.
struct Checksums {
    uint16_t sum = 0;
    uint16_t inverse = 0;
};
Checksums checksums(const uint8_t* p, size_t n);

// True for at least 5 blocks with a header whose reserved word is 0 and whose checksums match.
bool isFormatted(const std::vector<uint8_t>& image);

// Formats the image at its present size (at least 5 blocks); time in time-base ticks since 2000-01-01.
void format(std::vector<uint8_t>& image, uint64_t formatTime);

FileInfo info(const uint8_t* entry);

bool validGci(const std::vector<uint8_t>& gci, std::string& message);

// Appends one GCI (entry, then blocks in chain order) per complete file of the current directory.
bool listFiles(const std::vector<uint8_t>& image, std::vector<std::vector<uint8_t>>& out, std::string& message);

// Writes a GCI into the image, replacing a file of the same game, maker and name. The image is unchanged on false.
bool putFile(std::vector<uint8_t>& image, const std::vector<uint8_t>& gci, std::string& message);

// Block of the current directory (1 or 2) and allocation table (3 or 4); 0 when neither copy is valid.
uint32_t currentDirectory(const std::vector<uint8_t>& image);
uint32_t currentAllocation(const std::vector<uint8_t>& image);

// On a formatted card whose directory or allocation table has exactly one valid copy, copies it over the
// damaged one, as the console's card library does when it mounts a card; message says what was restored. False
// (image unchanged, message empty) when nothing was damaged or nothing can be restored.
bool repair(std::vector<uint8_t>& image, std::string& message);

}  // namespace rt::card
