#pragma once
// DOL images of our own guest programs: written from a linked big-endian PowerPC ELF, and parsed back by tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr std::size_t kDolHeaderSize = 0x100;
inline constexpr std::size_t kDolTextSlots = 7;
inline constexpr std::size_t kDolDataSlots = 11;
// File offsets of sections; loaders copy in units of this.
inline constexpr std::uint32_t kDolAlignment = 32;

struct DolSection {
    std::uint32_t address = 0;
    std::uint32_t fileOffset = 0;
    std::vector<std::uint8_t> bytes;
};

struct DolImage {
    std::vector<DolSection> text;
    std::vector<DolSection> data;
    // One range the loader zeroes before it copies the sections in; it may cover sections.
    std::uint32_t bssAddress = 0;
    std::uint32_t bssSize = 0;
    std::uint32_t entry = 0;
};

// Each executable PT_LOAD segment becomes a text section, every other one a data section; zero-filled segment
// tails become the BSS range. Returns nullopt and sets `error` to a sentence if the ELF can't be one DOL.
std::optional<std::vector<std::uint8_t>> writeDol(std::span<const std::uint8_t> elf, std::string& error);

// Empty slots are skipped; sections keep their slot order.
std::optional<DolImage> parseDol(std::span<const std::uint8_t> dol, std::string& error);

bool readFile(const std::string& path, std::vector<std::uint8_t>& out, std::string& error);
bool writeFile(const std::string& path, std::span<const std::uint8_t> bytes, std::string& error);

}  // namespace testsupport
