// DOL writer and parser: synthetic ELFs built here go through writeDol and come back through parseDol.
#include "tests/support/dol_writer.h"

#include <elf.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace testsupport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// High byte first whatever the host's byte order, because ELF and DOL fields here are big-endian.
// It overwrites in place and never grows the buffer, so at + 1 must already be a valid index.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

std::uint32_t get32(const Bytes& b, std::size_t at) {
    // Each byte is widened before its shift: a plain uint8_t would promote to signed int, where
    // 0x80 << 24 doesn't fit.
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Distinct contents per segment, so a section copied from the wrong place shows.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    // Steps of 7 wrap modulo 256 and, 7 being odd, repeat no value within 256 bytes, so a copy
    // shifted by a few bytes shows too. Seed 0x10 gives 0x10, 0x17, 0x1E.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

struct TestSegment {
    std::uint32_t type = PT_LOAD;
    std::uint32_t flags = PF_R;
    std::uint32_t address = 0;
    Bytes bytes;
    std::optional<std::uint32_t> memSize;  // unset: as many as in the file
};

// PF_X is what earns a segment a text slot. The seed is address bits 4 to 11: a segment at
// 0x80003100 starts with 0x10, one at 0x80003140 with 0x14.
TestSegment text(std::uint32_t address, std::size_t n) {
    return {PT_LOAD, PF_R | PF_X, address, pattern(n, static_cast<std::uint8_t>(address >> 4)), std::nullopt};
}

// A memSize above n leaves a zero-filled tail: 0x21 bytes with memSize 0x100 leave 0xDF for the
// BSS range.
TestSegment data(std::uint32_t address, std::size_t n, std::optional<std::uint32_t> memSize = std::nullopt) {
    return {PT_LOAD, PF_R | PF_W, address, pattern(n, static_cast<std::uint8_t>(address >> 4)), memSize};
}

TestSegment bss(std::uint32_t address, std::uint32_t memSize) { return {PT_LOAD, PF_R | PF_W, address, {}, memSize}; }

struct TestElf {
    std::vector<TestSegment> segments;
    std::uint32_t entry = 0;
};

// Header, then the program headers, then segment contents back to back at deliberately unaligned offsets.
Bytes buildElf(const TestElf& spec) {
    std::size_t phoff = sizeof(Elf32_Ehdr);
    // With two segments the contents start at 52 + 2 * 32 = 116, which isn't a multiple of 32, so
    // the writer has to realign them for the DOL.
    std::size_t offset = phoff + spec.segments.size() * sizeof(Elf32_Phdr);
    Bytes elf(offset, 0);
    std::copy_n(ELFMAG, SELFMAG, elf.begin());
    elf[EI_CLASS] = ELFCLASS32;
    elf[EI_DATA] = ELFDATA2MSB;
    elf[EI_VERSION] = EV_CURRENT;
    put16(elf, offsetof(Elf32_Ehdr, e_type), ET_EXEC);
    put16(elf, offsetof(Elf32_Ehdr, e_machine), EM_PPC);
    put32(elf, offsetof(Elf32_Ehdr, e_version), EV_CURRENT);
    put32(elf, offsetof(Elf32_Ehdr, e_entry), spec.entry);
    put32(elf, offsetof(Elf32_Ehdr, e_phoff), static_cast<std::uint32_t>(phoff));
    put16(elf, offsetof(Elf32_Ehdr, e_ehsize), sizeof(Elf32_Ehdr));
    put16(elf, offsetof(Elf32_Ehdr, e_phentsize), sizeof(Elf32_Phdr));
    put16(elf, offsetof(Elf32_Ehdr, e_phnum), static_cast<std::uint16_t>(spec.segments.size()));
    for (std::size_t i = 0; i < spec.segments.size(); ++i) {
        const TestSegment& s = spec.segments[i];
        std::size_t ph = phoff + i * sizeof(Elf32_Phdr);
        auto size = static_cast<std::uint32_t>(s.bytes.size());
        put32(elf, ph + offsetof(Elf32_Phdr, p_type), s.type);
        // elf.size() is the offset of this segment's contents only until the insert below, so the
        // header must be filled in first.
        put32(elf, ph + offsetof(Elf32_Phdr, p_offset), static_cast<std::uint32_t>(elf.size()));
        put32(elf, ph + offsetof(Elf32_Phdr, p_vaddr), s.address);
        put32(elf, ph + offsetof(Elf32_Phdr, p_paddr), s.address);
        put32(elf, ph + offsetof(Elf32_Phdr, p_filesz), size);
        put32(elf, ph + offsetof(Elf32_Phdr, p_memsz), s.memSize.value_or(size));
        put32(elf, ph + offsetof(Elf32_Phdr, p_flags), s.flags);
        put32(elf, ph + offsetof(Elf32_Phdr, p_align), 4);
        elf.insert(elf.end(), s.bytes.begin(), s.bytes.end());
    }
    return elf;
}

// File offset of one field in one program header, for patching a built ELF. It relies on buildElf
// placing the table right after the ELF header: p_memsz of segment 1 is at 52 + 32 + 20 = 104.
std::size_t phdrField(std::size_t index, std::size_t field) {
    return sizeof(Elf32_Ehdr) + index * sizeof(Elf32_Phdr) + field;
}

// The bases are 0xF00 apart. Seven text segments at 0x100 steps, the last 0x16 bytes long, end at
// 0x80003716, so text and data collide only in cases built to do so.
constexpr std::uint32_t kText = 0x80003100;
constexpr std::uint32_t kData = 0x80004000;

struct Range {
    std::uint32_t address;
    std::uint32_t size;
};

// text and data list the expected sections in slot order, with sizes before any padding. A bss of
// {0, 0} means no segment has a zero-filled part.
struct GoodCase {
    const char* name;
    TestElf elf;
    std::vector<Range> text;
    std::vector<Range> data;
    Range bss;
};

std::vector<GoodCase> goodCases() {
    std::vector<GoodCase> cases;
    cases.push_back({"OddSizedTextOnly", {{text(kText, 5)}, kText}, {{kText, 5}}, {}, {0, 0}});
    // The BSS starts at the first byte past the file contents, 0x80004021, and is 0xDF bytes long.
    // The entry is the last word of the text, still inside it.
    cases.push_back({"DataTailBecomesBss",
                     {{text(kText, 0x40), data(kData, 0x21, 0x100)}, kText + 0x3C},
                     {{kText, 0x40}},
                     {{kData, 0x21}},
                     {kData + 0x21, 0x100 - 0x21}});
    // Zero-filled parts in two places give one range over the gap and over the section between them.
    cases.push_back({"BssSpansGapAndSection",
                     {{text(kText, 0x20), data(kData, 0x10, 0x20), data(kData + 0x1000, 0x10), bss(kData + 0x2000, 0x400)},
                      kText},
                     {{kText, 0x20}},
                     {{kData, 0x10}, {kData + 0x1000, 0x10}},
                     {kData + 0x10, 0x2400 - 0x10}});
    cases.push_back({"SegmentWithoutFileBytesIsOnlyBss",
                     {{text(kText, 0x20), bss(kData, 0x1000)}, kText},
                     {{kText, 0x20}},
                     {},
                     {kData, 0x1000}});
    // ELF says segments are sorted; the DOL slots are by address even when the headers aren't.
    cases.push_back({"SlotsFollowAddressOrder",
                     {{data(kData + 0x100, 0x8), text(kText + 0x40, 0x4), data(kData, 0x8), text(kText, 0x4)},
                      kText + 0x40},
                     {{kText, 0x4}, {kText + 0x40, 0x4}},
                     {{kData, 0x8}, {kData + 0x100, 0x8}},
                     {0, 0}});
    // The note has 12 bytes that must not become a section. The empty data segment lies inside the
    // text, at kText + 8, so it would count as an overlap if its zero size weren't ignored.
    cases.push_back({"NonLoadAndEmptySegmentsIgnored",
                     {{{PT_NOTE, PF_R, 0, pattern(12, 1), std::nullopt},
                       text(kText, 0x10),
                       {PT_GNU_STACK, PF_R | PF_W, 0, {}, std::nullopt},
                       data(kText + 8, 0, 0)},
                      kText},
                     {{kText, 0x10}},
                     {},
                     {0, 0}});
    GoodCase full{"EverySlotUsed", {}, {}, {}, {0, 0}};
    for (std::uint32_t i = 0; i < kDolTextSlots; ++i) {
        full.elf.segments.push_back(text(kText + i * 0x100, 0x10 + i));
        full.text.push_back({kText + i * 0x100, 0x10 + i});
    }
    for (std::uint32_t i = 0; i < kDolDataSlots; ++i) {
        full.elf.segments.push_back(data(kData + i * 0x100, 0x20 + i));
        full.data.push_back({kData + i * 0x100, 0x20 + i});
    }
    full.elf.entry = kText + 0x600;
    cases.push_back(full);
    return cases;
}

// The bytes a section should carry: the file part of the segment loaded at that address.
const Bytes* segmentBytesAt(const TestElf& elf, std::uint32_t address) {
    for (const TestSegment& s : elf.segments)
        if (s.type == PT_LOAD && s.address == address && !s.bytes.empty()) return &s.bytes;
    return nullptr;
}

// lastEnd goes in and out so that the text call and the data call form one chain: each section
// must start at or after the end of the one before it. The ASSERTs return from this function only,
// so after a failure the caller still goes on to its next check.
void expectSections(const std::vector<DolSection>& got, const std::vector<Range>& want, const TestElf& elf,
                    std::uint32_t& lastEnd) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("section " + std::to_string(i));
        EXPECT_EQ(got[i].address, want[i].address);
        EXPECT_EQ(got[i].bytes.size(), want[i].size);
        EXPECT_EQ(got[i].fileOffset % kDolAlignment, 0u);
        EXPECT_GE(got[i].fileOffset, lastEnd) << "sections overlap in the file";
        lastEnd = got[i].fileOffset + static_cast<std::uint32_t>(got[i].bytes.size());
        const Bytes* source = segmentBytesAt(elf, got[i].address);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(got[i].bytes, *source);
    }
}

TEST(DolWriter, RoundTrip) {
    for (const GoodCase& c : goodCases()) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto dol = writeDol(buildElf(c.elf), error);
        ASSERT_TRUE(dol) << error;
        auto image = parseDol(*dol, error);
        ASSERT_TRUE(image) << error;
        // Starting at the header's end also catches a section placed inside the header.
        std::uint32_t lastEnd = kDolHeaderSize;
        expectSections(image->text, c.text, c.elf, lastEnd);
        expectSections(image->data, c.data, c.elf, lastEnd);
        EXPECT_EQ(image->bssAddress, c.bss.address);
        EXPECT_EQ(image->bssSize, c.bss.size);
        EXPECT_EQ(image->entry, c.elf.entry);
    }
}

// Read at the format's own offsets, not through parseDol, so a table offset shared by writer and parser
// can't be wrong in both and still round-trip.
TEST(DolWriter, HeaderLayout) {
    TestElf spec{{text(kText, 0x44), data(kData, 0x10), data(kData + 0x1000, 0x8, 0x80)}, kText + 4};
    std::string error;
    auto dol = writeDol(buildElf(spec), error);
    ASSERT_TRUE(dol) << error;
    // Padding goes before a section, not after the last one: 0x144 rounds up to 0x160, 0x170 to
    // 0x180, and 0x180 + 8 = 0x188 is the end.
    ASSERT_EQ(dol->size(), 0x188u);  // header to 0x100, text to 0x144, data at 0x160 and 0x180
    const Bytes& d = *dol;
    // Three tables of 18 words, 7 text slots then 11 data slots: file offsets from 0x00, addresses
    // from 0x48, sizes from 0x90. Data slot 0 is 7 * 4 = 0x1C into each, hence 0x1C, 0x64 and
    // 0xAC.
    EXPECT_EQ(get32(d, 0x00), 0x100u);
    EXPECT_EQ(get32(d, 0x48), kText);
    EXPECT_EQ(get32(d, 0x90), 0x44u);
    EXPECT_EQ(get32(d, 0x1C), 0x160u);
    EXPECT_EQ(get32(d, 0x1C + 4), 0x180u);
    EXPECT_EQ(get32(d, 0x64), kData);
    EXPECT_EQ(get32(d, 0x64 + 4), kData + 0x1000);
    EXPECT_EQ(get32(d, 0xAC), 0x10u);
    EXPECT_EQ(get32(d, 0xAC + 4), 0x8u);
    // The BSS begins after the 8 file bytes of the last segment and covers 0x80 - 8 = 0x78.
    EXPECT_EQ(get32(d, 0xD8), kData + 0x1008);
    EXPECT_EQ(get32(d, 0xDC), 0x78u);
    EXPECT_EQ(get32(d, 0xE0), kText + 4);
    // Unused slots and the tail of the header stay zero.
    for (std::size_t at : {0x04, 0x4C, 0x94, 0x24, 0x6C, 0xB4})
        for (std::size_t slot = 0; slot < 5; ++slot) EXPECT_EQ(get32(d, at + 4 * slot), 0u) << std::hex << at;
    for (std::size_t at = 0xE4; at < 0x100; ++at) EXPECT_EQ(d[at], 0) << std::hex << at;
    EXPECT_EQ(d[0x100], spec.segments[0].bytes[0]);
    EXPECT_EQ(d[0x180], spec.segments[2].bytes[0]);
}

// corrupt edits the ELF after it is built, for faults a spec can't express. errorHas is a part of
// the expected message, so a case rejected for another reason fails.
struct BadCase {
    const char* name;
    TestElf elf;
    std::function<void(Bytes&)> corrupt;
    const char* errorHas;
};

std::vector<BadCase> badCases() {
    // Valid as it stands, so the one edit in a case is the sole reason for rejection.
    TestElf ok{{text(kText, 0x20), data(kData, 0x20, 0x40)}, kText};
    auto keep = [](Bytes&) {};
    // The huge offsets are picked to wrap: 0xFFFFFFF0 plus the 64-byte header table is 0x30 in 32
    // bits, which looks in range unless the sum is wider. HeaderTablePastEnd leaves 40 of those 64
    // bytes. EntryPastText uses the first address after the text, since the end is exclusive.
    // OverlapThroughBss collides only in the zero-filled part, 0x80 into a segment with 0x10 file
    // bytes.
    std::vector<BadCase> cases = {
        {"Empty", ok, [](Bytes& b) { b.clear(); }, "not an ELF"},
        {"NotElf", ok, [](Bytes& b) { b[1] = 'X'; }, "not an ELF"},
        {"TruncatedHeader", ok, [](Bytes& b) { b.resize(sizeof(Elf32_Ehdr) - 1); }, "header is truncated"},
        {"Class64", ok, [](Bytes& b) { b[EI_CLASS] = ELFCLASS64; }, "not 32-bit"},
        {"LittleEndian", ok, [](Bytes& b) { b[EI_DATA] = ELFDATA2LSB; }, "not big-endian"},
        {"Relocatable", ok, [](Bytes& b) { put16(b, offsetof(Elf32_Ehdr, e_type), ET_REL); }, "not a linked executable"},
        {"WrongMachine", ok, [](Bytes& b) { put16(b, offsetof(Elf32_Ehdr, e_machine), EM_PPC64); }, "machine is 21"},
        {"NoProgramHeaders", ok, [](Bytes& b) { put16(b, offsetof(Elf32_Ehdr, e_phnum), 0); }, "no program headers"},
        {"ExtendedHeaderCount", ok, [](Bytes& b) { put16(b, offsetof(Elf32_Ehdr, e_phnum), PN_XNUM); }, "too many"},
        {"OddHeaderEntrySize", ok, [](Bytes& b) { put16(b, offsetof(Elf32_Ehdr, e_phentsize), 28); }, "header size"},
        {"HeaderTablePastEnd", ok,
         [](Bytes& b) { put32(b, offsetof(Elf32_Ehdr, e_phoff), static_cast<std::uint32_t>(b.size()) - 40); },
         "program header table"},
        {"HeaderTableOffsetHuge", ok, [](Bytes& b) { put32(b, offsetof(Elf32_Ehdr, e_phoff), 0xFFFFFFF0); },
         "program header table"},
        {"SegmentPastEnd", ok, [](Bytes& b) { b.pop_back(); }, "segment 1 (0x20 bytes at file offset"},
        {"SegmentOffsetHuge", ok, [](Bytes& b) { put32(b, phdrField(0, offsetof(Elf32_Phdr, p_offset)), 0xFFFFFFF0); },
         "runs past the end of the file"},
        {"FileBytesBeyondMemory", ok, [](Bytes& b) { put32(b, phdrField(0, offsetof(Elf32_Phdr, p_memsz)), 0x10); },
         "more bytes in the file"},
        {"WrapsAddressSpace", {{text(kText, 0x20), bss(0xFFFFFF00, 0x200)}, kText}, keep, "32-bit address space"},
        {"Overlap", {{text(kText, 0x20), data(kText + 0x10, 0x20)}, kText}, keep, "overlap"},
        {"OverlapThroughBss", {{text(kText, 0x20), data(kData, 0x10, 0x100), data(kData + 0x80, 0x10)}, kText}, keep,
         "overlap"},
        {"EntryInData", {{text(kText, 0x20), data(kData, 0x20)}, kData}, keep, "entry point 0x80004000"},
        {"EntryPastText", {{text(kText, 0x20)}, kText + 0x20}, keep, "entry point"},
        {"OnlyNonLoadSegments", {{{PT_NOTE, PF_R, 0, pattern(8, 0), std::nullopt}}, 0}, keep, "no loadable segment"},
    };
    BadCase manyText{"TooManyText", {}, keep, "8 executable segments; a DOL holds at most 7"};
    BadCase manyData{"TooManyData", {}, keep, "12 non-executable segments; a DOL holds at most 11"};
    // One more segment than there are slots. Steps of 0x40 with 0x20 bytes each keep them from
    // overlapping, so the count is the only fault.
    for (std::uint32_t i = 0; i < kDolTextSlots + 1; ++i) manyText.elf.segments.push_back(text(kText + i * 0x40, 0x20));
    for (std::uint32_t i = 0; i < kDolDataSlots + 1; ++i) manyData.elf.segments.push_back(data(kData + i * 0x40, 0x20));
    // Gives the shared entry point a text segment to lie in; without it the entry could be the
    // reason for rejection.
    manyData.elf.segments.push_back(text(kText, 0x20));
    manyText.elf.entry = manyData.elf.entry = kText;
    cases.push_back(manyText);
    cases.push_back(manyData);
    return cases;
}

TEST(DolWriter, RejectsBadElf) {
    for (const BadCase& c : badCases()) {
        SCOPED_TRACE(c.name);
        Bytes elf = buildElf(c.elf);
        c.corrupt(elf);
        std::string error;
        EXPECT_FALSE(writeDol(elf, error));
        EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
    }
}

// Every cut of a file whose last byte belongs to a section must fail cleanly, wherever it lands.
TEST(DolWriter, EveryTruncationIsAnError) {
    // Both files end with the data segment's 0x11 file bytes; the DOL's last section runs from
    // 0x140 to 0x151. Trailing padding in the DOL would make some cuts harmless and fail the
    // second loop.
    TestElf spec{{text(kText, 0x30), data(kData, 0x11, 0x40)}, kText};
    Bytes elf = buildElf(spec);
    std::string error;
    auto dol = writeDol(elf, error);
    ASSERT_TRUE(dol) << error;
    for (std::size_t n = 0; n < elf.size(); ++n) {
        Bytes cut(elf.begin(), elf.begin() + n);
        EXPECT_FALSE(writeDol(cut, error)) << "ELF cut to " << n << " bytes";
    }
    for (std::size_t n = 0; n < dol->size(); ++n) {
        Bytes cut(dol->begin(), dol->begin() + n);
        EXPECT_FALSE(parseDol(cut, error)) << "DOL cut to " << n << " bytes";
    }
}

TEST(DolParser, RejectsBadDol) {
    std::string error;
    auto good = writeDol(buildElf({{text(kText, 0x20), data(kData, 0x20)}, kText}), error);
    ASSERT_TRUE(good) << error;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> corrupt;
        const char* errorHas;
    };
    // The edits hit a DOL of 0x140 bytes, with text at 0x100 and data at 0x120. SectionPastEnd
    // raises the data size from 0x20 to 0x21, one byte too many. 0xFFFFFFF0 + 0x20 is 0x10 in 32
    // bits, so the offset and address cases need a check that can't wrap.
    const Case cases[] = {
        {"SectionInHeader", [](Bytes& b) { put32(b, 0x00, 0x80); }, "text section 0 overlaps the DOL header"},
        {"SectionPastEnd", [](Bytes& b) { put32(b, 0xAC, 0x21); }, "data section 0 (0x21 bytes"},
        {"SectionOffsetHuge", [](Bytes& b) { put32(b, 0x1C, 0xFFFFFFF0); }, "runs past the end of the file"},
        {"SectionWrapsAddressSpace", [](Bytes& b) { put32(b, 0x48, 0xFFFFFFF0); }, "32-bit address space"},
        {"BssWrapsAddressSpace",
         [](Bytes& b) {
             // Both words are set because the base DOL has no BSS. 0xFFFFF000 + 0x2000 passes 2^32
             // by 0x1000.
             put32(b, 0xD8, 0xFFFFF000);
             put32(b, 0xDC, 0x2000);
         },
         "BSS range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes dol = *good;
        c.corrupt(dol);
        EXPECT_FALSE(parseDol(dol, error));
        EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
    }
}

#ifdef CVN_MKDOL
// Returns the tool's exit status, or -1 if it can't be started, can't be waited for or dies by a
// signal. Exit statuses are 0 to 255, so -1 can't be confused with one.
int runMkdol(std::vector<std::string> args) {
    args.insert(args.begin(), CVN_MKDOL);
    std::vector<char*> argv;
    // argv points into the strings of args, so args mustn't change from here on; the program name
    // has to be inserted first.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, CVN_MKDOL, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(Mkdol, CommandLine) {
    std::string dir = ::testing::TempDir() + "mkdol_test_" + std::to_string(getpid());
    std::string elfPath = dir + ".elf", junkPath = dir + ".junk", dolPath = dir + ".dol";
    TestElf spec{{text(kText, 0x24), data(kData, 0x8, 0x20)}, kText};
    std::string error;
    ASSERT_TRUE(writeFile(elfPath, buildElf(spec), error)) << error;
    ASSERT_TRUE(writeFile(junkPath, pattern(100, 0), error)) << error;

    EXPECT_EQ(runMkdol({}), 1);
    EXPECT_EQ(runMkdol({elfPath}), 1);
    EXPECT_EQ(runMkdol({dir + ".missing", dolPath}), 1);
    EXPECT_EQ(runMkdol({junkPath, dolPath}), 1);
    // Must stay ahead of the successful run below, which creates this file.
    EXPECT_NE(access(dolPath.c_str(), F_OK), 0) << "a failed run left an output file";

    ASSERT_EQ(runMkdol({elfPath, dolPath}), 0);
    Bytes dol;
    ASSERT_TRUE(readFile(dolPath, dol, error)) << error;
    auto image = parseDol(dol, error);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->text.size(), 1u);
    EXPECT_EQ(image->text[0].bytes, spec.segments[0].bytes);
    EXPECT_EQ(image->bssAddress, kData + 0x8);
    for (const std::string& p : {elfPath, junkPath, dolPath}) std::remove(p.c_str());
}
#endif

}  // namespace
}  // namespace testsupport
