/*
 * Converts a linked PowerPC ELF into a DOL boot file, takes a DOL apart again, and reads and
 * writes whole files. In writeDol the ELF first goes through readSegments, which checks it and
 * returns the loadable segments sorted by address; they are then split into text and data, their
 * zero-filled tails are merged into one BSS range, and file offsets are assigned before any bytes
 * are copied. parseDol does its own checks, so it can take bytes from any source. Failures are
 * returned with a sentence in `error`, and nothing is kept between calls.
 */
#include "tests/support/dol_writer.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

namespace testsupport {
namespace {

// Header fields: 7 text slots, then 11 data slots, in each of three tables.
constexpr std::size_t kOffsetTable = 0x00;
// 18 slots of 4 bytes make each table 0x48 bytes long, so the three follow each other without a
// gap and end at 0xD8.
constexpr std::size_t kAddressTable = 0x48;
constexpr std::size_t kSizeTable = 0x90;
constexpr std::size_t kBssAddress = 0xD8;
constexpr std::size_t kBssSize = 0xDC;
constexpr std::size_t kEntry = 0xE0;
constexpr std::size_t kSlots = kDolTextSlots + kDolDataSlots;

// 2^32: one past the last guest address; ranges are computed in 64 bits so none can wrap.
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

// The read helpers do not check bounds; callers compare the range with the buffer size first.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Does not grow the vector: the buffer must already cover at + 4.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

std::string hex(std::uint64_t v) {
    // Enough for "0x", 16 digits and the terminator.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::uint64_t alignUp(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

// A loadable program header in host byte order. Bytes from fileSize up to memSize have no data in
// the file and are zero in memory.
struct Segment {
    unsigned index = 0;  // in the program header table, for error sentences
    std::uint32_t offset = 0;
    std::uint32_t address = 0;
    std::uint32_t fileSize = 0;
    std::uint32_t memSize = 0;
    bool executable = false;
};

// Always returns false, so a caller can set the sentence and leave in one statement.
bool fail(std::string& error, std::string sentence) {
    error = std::move(sentence);
    return false;
}

std::nullopt_t failOpt(std::string& error, std::string sentence) {
    error = std::move(sentence);
    return std::nullopt;
}

// Every field is checked against the file size here, so the writer below only indexes known-good ranges.
bool readSegments(std::span<const std::uint8_t> elf, std::vector<Segment>& out, std::uint32_t& entry,
                  std::string& error) {
    // Tested before the header size, so a short file of another kind is reported as not ELF rather
    // than as truncated.
    if (elf.size() < SELFMAG || std::memcmp(elf.data(), ELFMAG, SELFMAG) != 0)
        return fail(error, "not an ELF file: it does not start with the ELF magic");
    if (elf.size() < sizeof(Elf32_Ehdr))
        return fail(error, "ELF header is truncated: the file has " + std::to_string(elf.size()) + " bytes, the header " +
                               std::to_string(sizeof(Elf32_Ehdr)));
    // Class and byte order are single bytes, and are checked before any wider field, because the
    // Elf32 offsets and big-endian reads below depend on them.
    if (elf[EI_CLASS] != ELFCLASS32)
        return fail(error, "ELF is not 32-bit (class " + std::to_string(elf[EI_CLASS]) + ")");
    if (elf[EI_DATA] != ELFDATA2MSB) return fail(error, "ELF is not big-endian, as PowerPC guest code must be");
    // Fields are put together from bytes at their struct offsets, so the host's byte order and
    // alignment do not matter.
    std::uint16_t type = get16(elf, offsetof(Elf32_Ehdr, e_type));
    if (type != ET_EXEC) return fail(error, "ELF is not a linked executable (type " + std::to_string(type) + ")");
    std::uint16_t machine = get16(elf, offsetof(Elf32_Ehdr, e_machine));
    if (machine != EM_PPC)
        return fail(error, "ELF machine is " + std::to_string(machine) + ", not PowerPC (" + std::to_string(EM_PPC) + ")");

    entry = get32(elf, offsetof(Elf32_Ehdr, e_entry));
    std::uint32_t phoff = get32(elf, offsetof(Elf32_Ehdr, e_phoff));
    std::uint16_t phentsize = get16(elf, offsetof(Elf32_Ehdr, e_phentsize));
    std::uint16_t phnum = get16(elf, offsetof(Elf32_Ehdr, e_phnum));
    if (phnum == 0) return fail(error, "ELF has no program headers, so nothing to load");
    // PN_XNUM moves the real count into section 0; linked guest programs never need that many.
    if (phnum == PN_XNUM) return fail(error, "ELF has too many program headers for a DOL");
    if (phentsize != sizeof(Elf32_Phdr))
        return fail(error, "ELF program header size is " + std::to_string(phentsize) + ", not " +
                               std::to_string(sizeof(Elf32_Phdr)));
    // Done in 64 bits: with a 32-bit sum, an offset near 4 GiB could wrap and pass.
    if (std::uint64_t{phoff} + std::uint64_t{phnum} * phentsize > elf.size())
        return fail(error, "ELF program header table (" + std::to_string(phnum) + " entries at " + hex(phoff) +
                               ") runs past the end of the file (" + std::to_string(elf.size()) + " bytes)");

    out.clear();
    for (unsigned i = 0; i < phnum; ++i) {
        std::size_t ph = phoff + std::size_t{i} * phentsize;
        // Headers of other types describe nothing to load and are skipped without checks.
        if (get32(elf, ph + offsetof(Elf32_Phdr, p_type)) != PT_LOAD) continue;
        Segment s;
        s.index = i;
        s.offset = get32(elf, ph + offsetof(Elf32_Phdr, p_offset));
        s.address = get32(elf, ph + offsetof(Elf32_Phdr, p_vaddr));
        s.fileSize = get32(elf, ph + offsetof(Elf32_Phdr, p_filesz));
        s.memSize = get32(elf, ph + offsetof(Elf32_Phdr, p_memsz));
        s.executable = (get32(elf, ph + offsetof(Elf32_Phdr, p_flags)) & PF_X) != 0;
        std::string name = "segment " + std::to_string(i);
        if (s.fileSize > s.memSize)
            return fail(error, name + " has more bytes in the file (" + hex(s.fileSize) + ") than in memory (" +
                                   hex(s.memSize) + ")");
        if (std::uint64_t{s.offset} + s.fileSize > elf.size())
            return fail(error, name + " (" + hex(s.fileSize) + " bytes at file offset " + hex(s.offset) +
                                   ") runs past the end of the file (" + std::to_string(elf.size()) + " bytes)");
        if (std::uint64_t{s.address} + s.memSize > kAddressSpace)
            return fail(error, name + " at " + hex(s.address) + " runs past the end of the 32-bit address space");
        // Dropped only after the checks above, so an empty segment with a bad offset is still an
        // error.
        if (s.memSize == 0) continue;
        out.push_back(s);
    }
    if (out.empty()) return fail(error, "ELF has no loadable segment");

    // The overlap test below compares neighbours only and needs this order. It also puts the
    // sections of the DOL in address order within text and within data.
    std::sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) { return a.address < b.address; });
    for (std::size_t i = 1; i < out.size(); ++i) {
        const Segment& prev = out[i - 1];
        // Segments may touch: one at 0x80003100 of 0x100 bytes may be followed by one at
        // 0x80003200. Once each neighbouring pair is apart, no other pair can overlap.
        if (std::uint64_t{prev.address} + prev.memSize > out[i].address)
            return fail(error, "segments " + std::to_string(prev.index) + " and " + std::to_string(out[i].index) +
                                   " overlap in memory");
    }
    return true;
}

}  // namespace

// Returns the complete file, or nullopt with `error` set. Sections point into `segments`, which
// must not change after the split.
std::optional<std::vector<std::uint8_t>> writeDol(std::span<const std::uint8_t> elf, std::string& error) {
    std::vector<Segment> segments;
    std::uint32_t entry = 0;
    if (!readSegments(elf, segments, entry, error)) return std::nullopt;

    std::vector<const Segment*> text, data;
    // Starts as an inverted range, so bssEnd > bssBegin holds only once a zero-filled tail has
    // been added.
    std::uint64_t bssBegin = kAddressSpace, bssEnd = 0;
    for (const Segment& s : segments) {
        // A segment with nothing in the file is all BSS and needs no section.
        if (s.fileSize != 0) (s.executable ? text : data).push_back(&s);
        // A segment at 0x80004000 with 0x100 bytes in the file and 0x300 in memory adds 0x80004100
        // to 0x80004300. A second tail from 0x80005000 to 0x80005080 stretches the range to
        // 0x80005080, a size of 0xF80.
        if (s.memSize > s.fileSize) {
            bssBegin = std::min<std::uint64_t>(bssBegin, std::uint64_t{s.address} + s.fileSize);
            bssEnd = std::max<std::uint64_t>(bssEnd, std::uint64_t{s.address} + s.memSize);
        }
    }
    if (text.size() > kDolTextSlots)
        return failOpt(error, "ELF has " + std::to_string(text.size()) + " executable segments; a DOL holds at most " +
                               std::to_string(kDolTextSlots) + " text sections");
    if (data.size() > kDolDataSlots)
        return failOpt(error, "ELF has " + std::to_string(data.size()) + " non-executable segments; a DOL holds at most " +
                               std::to_string(kDolDataSlots) + " data sections");
    // The entry must lie in bytes that the file supplies; the zero-filled tail of an executable
    // segment does not count.
    bool entryInText = std::any_of(text.begin(), text.end(), [&](const Segment* s) {
        return entry >= s->address && std::uint64_t{entry} < std::uint64_t{s->address} + s->fileSize;
    });
    if (!entryInText)
        return failOpt(error, "entry point " + hex(entry) + " is not inside an executable segment");
    std::uint32_t bssAddress = 0, bssSize = 0;
    if (bssEnd > bssBegin) {
        // The one range spans every zero-filled tail and the gaps between; sizes over 4 GiB can't be stored.
        if (bssEnd - bssBegin > UINT32_MAX) return failOpt(error, "BSS range does not fit a DOL");
        bssAddress = static_cast<std::uint32_t>(bssBegin);
        bssSize = static_cast<std::uint32_t>(bssEnd - bssBegin);
    }

    // First pass: offsets only, text before data, so the total size is known before the buffer is
    // made. Padding goes in front of a section, so the file ends with the last section's final
    // byte.
    std::uint64_t end = kDolHeaderSize;
    std::vector<std::uint64_t> offsets;
    for (const auto* list : {&text, &data})
        for (const Segment* s : *list) {
            end = alignUp(end, kDolAlignment);
            offsets.push_back(end);
            end += s->fileSize;
        }
    // Section offsets are stored in 32 bits.
    if (end > UINT32_MAX) return failOpt(error, "DOL would be larger than 4 GiB");

    // The zero fill also serves as the padding and as the entries of unused slots, which parseDol
    // knows by their size of 0.
    std::vector<std::uint8_t> dol(end, 0);
    std::size_t next = 0;
    // Takes the offsets in the order they were computed, so the calls below must go through text
    // and then data, as the first pass did.
    auto place = [&](const Segment& s, std::size_t slot) {
        std::uint32_t at = static_cast<std::uint32_t>(offsets[next++]);
        put32(dol, kOffsetTable + 4 * slot, at);
        put32(dol, kAddressTable + 4 * slot, s.address);
        put32(dol, kSizeTable + 4 * slot, s.fileSize);
        std::copy_n(elf.begin() + s.offset, s.fileSize, dol.begin() + at);
    };
    for (std::size_t i = 0; i < text.size(); ++i) place(*text[i], i);
    // Data sections start at slot 7 even when text slots are free, because the slot number alone
    // tells the two kinds apart.
    for (std::size_t i = 0; i < data.size(); ++i) place(*data[i], kDolTextSlots + i);
    put32(dol, kBssAddress, bssAddress);
    put32(dol, kBssSize, bssSize);
    put32(dol, kEntry, entry);
    return dol;
}

// Sections come out in slot order, with empty slots left out. It does not test whether sections
// overlap or whether the entry lies in one, so a caller that relies on this must check it.
std::optional<DolImage> parseDol(std::span<const std::uint8_t> dol, std::string& error) {
    if (dol.size() < kDolHeaderSize)
        return failOpt(error, "DOL header is truncated: the file has " + std::to_string(dol.size()) + " bytes, the header " +
                               std::to_string(kDolHeaderSize));
    DolImage image;
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
        std::uint32_t offset = get32(dol, kOffsetTable + 4 * slot);
        std::uint32_t address = get32(dol, kAddressTable + 4 * slot);
        std::uint32_t size = get32(dol, kSizeTable + 4 * slot);
        // An unused slot: its offset and address are not looked at.
        if (size == 0) continue;
        bool isText = slot < kDolTextSlots;
        std::string name = std::string(isText ? "text" : "data") + " section " +
                           std::to_string(isText ? slot : slot - kDolTextSlots);
        if (offset < kDolHeaderSize) return failOpt(error, name + " overlaps the DOL header");
        if (std::uint64_t{offset} + size > dol.size())
            return failOpt(error, name + " (" + hex(size) + " bytes at file offset " + hex(offset) +
                                   ") runs past the end of the file (" + std::to_string(dol.size()) + " bytes)");
        if (std::uint64_t{address} + size > kAddressSpace)
            return failOpt(error, name + " at " + hex(address) + " runs past the end of the 32-bit address space");
        DolSection section;
        section.address = address;
        section.fileOffset = offset;
        section.bytes.assign(dol.begin() + offset, dol.begin() + offset + size);
        (isText ? image.text : image.data).push_back(std::move(section));
    }
    image.bssAddress = get32(dol, kBssAddress);
    image.bssSize = get32(dol, kBssSize);
    if (std::uint64_t{image.bssAddress} + image.bssSize > kAddressSpace)
        return failOpt(error, "BSS range at " + hex(image.bssAddress) + " runs past the end of the 32-bit address space");
    image.entry = get32(dol, kEntry);
    return image;
}

// On a failed open `out` keeps its old contents; on a failed read it holds the part that was read.
// An empty file succeeds with no bytes.
bool readFile(const std::string& path, std::vector<std::uint8_t>& out, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fail(error, "cannot open " + path + ": " + std::strerror(errno));
    out.clear();
    std::uint8_t buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    // fread returns 0 both at the end of the file and on an error, and ferror tells them apart.
    bool ok = !std::ferror(f);
    // Saved now, since fclose may change errno.
    int err = errno;
    std::fclose(f);
    if (!ok) return fail(error, "cannot read " + path + ": " + std::strerror(err));
    return true;
}

// Replaces an existing file. Opening already empties it, so the old contents are gone even when
// the write fails later.
bool writeFile(const std::string& path, std::span<const std::uint8_t> bytes, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return fail(error, "cannot create " + path + ": " + std::strerror(errno));
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int err = errno;
    // fclose flushes, so a full disk may only show here.
    if (std::fclose(f) != 0 && ok) {
        // Reached only if the write itself succeeded, so an earlier error keeps its own errno.
        ok = false;
        err = errno;
    }
    if (!ok) {
        // Removes the incomplete file, after closing it, so that a later step does not take it for
        // a finished one.
        std::remove(path.c_str());
        return fail(error, "cannot write " + path + ": " + std::strerror(err));
    }
    return true;
}

}  // namespace testsupport
