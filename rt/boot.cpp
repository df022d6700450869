/*
 * Finds and judges disc images, then loads the disc's executable into guest memory and follows
 * which level is being read. Choosing a disc works on images opened for the moment through
 * disc::open, while the loaders and the boot read the running disc through discRead. loadFst has
 * to come before loadLevelDirs, which looks up the level packs in s_files. The ranges that gathers
 * in s_levels let discNoteRead turn a read's disc offset into a level, which discSetLevel stores,
 * logs and passes on.
 */
#include "rt/boot.h"

#include "rt/boot_pending.h"
#include "rt/debug.h"
#include "rt/disc_image.h"
#include "rt/disc_reader.h"
#include "rt/guest_access.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/user_dir.h"

#include <SDL3/SDL_filesystem.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

namespace rt {

std::vector<DiscFile> s_files;
std::vector<LevelRes> s_levels;
std::atomic<int> s_level{-1};
// Borrowed, not copied: currentGameId reads the string afresh on each call that needs it, so a
// later change of the chosen path is noticed.
const std::string* s_discPathForId = nullptr;

namespace {

using disc::be32;

// The console's 24 MiB of main memory, where everything the boot places must lie.
constexpr uint32_t kMainMemEnd = 0x81800000;
// The table is placed downwards from the end of main memory, and the second header block from
// 0x2000 bytes lower. Both subtract the same maximum table size, so they keep that distance.
constexpr uint32_t kFstTop = 0x81800000;
constexpr uint32_t kHeader2Top = 0x817FE000;
// A file-system table larger than main memory cannot be one the boot could place.
constexpr uint32_t kMaxFstSize = kMainMemEnd - kMem1;
// Index sizes come from the disc, and this bounds the text buffer allocated for one.
constexpr uint32_t kMaxLevelIndex = 0x100000;
constexpr const char* kUsaId = "GKVE52";

// The sum is taken in 64 bits: 0x81000000 plus a size of 0xFF000000 would wrap to 0x80000000 in 32
// bits and pass.
bool inMainMemory(uint32_t address, uint32_t size) {
    return address >= kMem1 && uint64_t(address) + size <= kMainMemEnd;
}

// Only the text after the last dot counts, in either case: "Game.RVZ" passes, "game.iso.bak" does
// not. The unsigned cast matters because tolower is undefined for negative char values.
bool hasDiscExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot);
    for (char& c : ext) c = char(tolower(static_cast<unsigned char>(c)));
    return ext == ".iso" || ext == ".gcm" || ext == ".ciso" || ext == ".rvz" || ext == ".wia";
}

// The ID of a built-in release at revision 0 in the image at path, or empty.
std::string runnableId(const std::string& path) {
    std::string err;
    const std::unique_ptr<disc::Image> image = disc::open(path, err);
    uint8_t head[8];
    // An image that does not open, a short read and a revision other than 0 all end as an empty
    // ID, so a folder scan simply moves on.
    if (!image || !image->read(0, head, sizeof head) || head[7] != 0) return {};
    const std::string id(reinterpret_cast<const char*>(head), 6);
    return findRegion(id) ? id : std::string();
}

bool endsWith(const std::string& s, const char* tail) {
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// "l" and two decimal digits; the level number, or -1.
int levelOfName(const char* name) {
    // The length is tested first, so the digits at 1 and 2 are known to exist; "l07" gives 7.
    if (strlen(name) != 3 || name[0] != 'l' || !isdigit(static_cast<unsigned char>(name[1])) ||
        !isdigit(static_cast<unsigned char>(name[2])))
        return -1;
    return (name[1] - '0') * 10 + (name[2] - '0');
}

std::string levelDescription(int level) {
    // A null or empty mission name falls through to the fixed ranges below.
    if (const char* mission = discord::missionName(level); mission && *mission) return mission;
    if (level == 22) return "the front end: title and menus";
    if (level >= 18 && level <= 21) return "a hangar: SELECT CRAFT";
    if (level < 18) return "a mission";
    return "not seen in a test yet";
}

}  // namespace

std::string printableText(std::string text, bool asciiOnly) {
    for (char& c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Without asciiOnly, bytes from 0x80 up pass unchanged, which keeps UTF-8 text in messages
        // whole. Each replacement is one byte for one, so the length stays the same.
        if (b < 0x20 || b == 0x7F || (asciiOnly && b > 0x7E)) c = '?';
    }
    return text;
}

// The tests run from the general to the particular: a path, a readable image, a GameCube disc, a
// known release, its revision. The later sentences can thus rely on the header having been read.
std::string discProblem(const std::string& path, std::string* detail) {
    if (path.empty()) return "No disc image chosen.";
    std::string err;
    const std::unique_ptr<disc::Image> image = disc::open(path, err);
    if (!image) return "Cannot read it as a disc image (.iso, .gcm, .ciso, .rvz or .wia): " + printableText(err, false);
    uint8_t head[96];
    if (!image->read(0, head, sizeof head)) return "Cannot read it: the file is too short or damaged.";
    if (be32(head + disc::kMagicOffset) != disc::kDiscMagic) return "This is not a GameCube disc image.";

    // The region lookup gets these raw bytes; the cleaned copy is for display and for the wording
    // of the refusals.
    const std::string rawId(reinterpret_cast<const char*>(head), 6);
    // Both go into the sentence, the launcher's protocol line and the log: one line each, whatever the disc holds.
    const std::string id = printableText(rawId, true);
    const unsigned revision = head[7];
    const char* titleAt = reinterpret_cast<const char*>(head + disc::kTitleOffset);
    // The title need not end in a zero byte, so the length is capped at 64.
    std::string title(titleAt, strnlen(titleAt, 64));
    while (!title.empty() && static_cast<unsigned char>(title.back()) <= 0x20) title.pop_back();
    // Cleaned only after the trim: trailing control bytes would otherwise have become "?" and
    // stayed.
    title = printableText(title, true);
    // Filled before the verdict, so a disc that is then refused is still described.
    if (detail) {
        char gib[32];
        // In units of 2^30 bytes: 1459978240 bytes print as "1.36 GiB".
        snprintf(gib, sizeof gib, "%.2f GiB", double(image->size()) / double(1ull << 30));
        *detail = (title.empty() ? "a disc" : title) + " (" + id +
                  (revision ? ", revision " + std::to_string(revision) : "") + "), " + image->kind() + " image, " +
                  gib;
    }
    if (findRegion(rawId)) {
        if (revision == 0) return "";
        return "This is revision " + std::to_string(revision) + " of the disc; Corvane was made from revision 0.";
    }
    // The first three characters tell the game apart from its regional releases: a different
    // prefix is another game, the same prefix with an unlisted ID is another region.
    if (id.compare(0, 3, "GKV") != 0)
        return "This is " + (title.empty() ? std::string("another game") : title) + " (" + id + "), not Anvaris (" +
               regionList() + ").";
    const std::string name = regionName(id);
    return "This is Anvaris for " + (name.empty() ? std::string("another region") : name) + " (" + id +
           "); this copy of Corvane runs " + regionList() + ".";
}

// The fixed names are tried first, relative to the working directory, and the first that opens
// wins. Only then are the folders scanned in the order they were added.
std::string findDisc() {
    for (const char* name : {"orig/GKVE52.iso", "orig/GKVE52.rvz", "GKVE52.rvz", "GKVE52.iso"}) {
        if (FILE* f = fopen(name, "rb")) {
            fclose(f);
            return name;
        }
    }
    std::vector<std::string> folders{"."};
    if (const char* base = SDL_GetBasePath()) folders.push_back(base);
    // In an AppImage the program's base path lies inside the mounted image; this variable holds
    // the path of the AppImage file itself, so the folder beside it is searched too.
    if (const char* app = getenv("APPIMAGE")) {
        const std::string file = app;
        const size_t slash = file.rfind('/');
        folders.push_back(slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash));
    }
    if (const std::string user = mods::userDir(); !user.empty()) folders.push_back(user);
    if (const char* home = getenv("HOME")) {
        for (const char* sub : {"/Emulation/roms/gc", "/Emulation/roms/gamecube", "/Games"})
            folders.push_back(std::string(home) + sub);
    }
    // The first runnable image with another ID is only remembered, because a later folder may
    // still hold a GKVE52 image, which is preferred. readdir gives no sorted order, so among
    // several in one folder the choice is not alphabetical.
    std::string other;
    for (const std::string& folder : folders) {
        DIR* d = opendir(folder.c_str());
        if (!d) continue;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (!hasDiscExtension(name)) continue;
            const std::string full = folder + (folder.back() == '/' ? "" : "/") + name;
            const std::string id = runnableId(full);
            if (id.empty()) continue;
            if (id == kUsaId) {
                closedir(d);
                return full;
            }
            if (other.empty()) other = full;
        }
        closedir(d);
    }
    return other;
}

void setDiscPathForId(const std::string* path) { s_discPathForId = path; }

// A region already set wins; then comes the ID read from the registered path, then the default.
std::string currentGameId() {
    if (*regionId()) return regionId();
    if (!s_discPathForId || s_discPathForId->empty()) return kUsaId;
    // File names may be asked for often, so the image is opened only when the path differs from
    // the last one. A failure is remembered as well: an empty lastId gives the default until the
    // path changes.
    static std::string lastPath, lastId;
    if (*s_discPathForId != lastPath) {
        lastPath = *s_discPathForId;
        lastId.clear();
        std::string err;
        if (const std::unique_ptr<disc::Image> image = disc::open(lastPath, err)) {
            char id[6];
            if (image->read(0, id, sizeof id) && findRegion(std::string(id, sizeof id))) lastId.assign(id, sizeof id);
        }
    }
    return lastId.empty() ? kUsaId : lastId;
}

void loadFst() {
    // Cleared before anything can fail, so an early return leaves an empty list and not the files
    // of a previous disc.
    s_files.clear();
    uint8_t header[disc::kHeaderSize];
    if (!discRead(0, header, sizeof header)) return;
    const uint32_t fstOffset = be32(header + disc::kFstOffsetField), fstSize = be32(header + disc::kFstSizeField);
    // A table entry takes 12 bytes, so anything shorter lacks even the root. The upper limit is
    // applied before the buffer is allocated.
    if (fstSize < 12 || fstSize > kMaxFstSize) return;
    std::vector<uint8_t> fst(fstSize, 0);
    if (!discRead(fstOffset, fst.data(), fstSize)) return;
    for (disc::FileEntry& f : disc::parseFileTable(fst.data(), fstSize))
        s_files.push_back({std::move(f.path), f.offset, f.size});
}

void loadLevelDirs() {
    s_levels.clear();
    for (const DiscFile& index : s_files) {
        if (index.path.compare(0, 14, "Anvis2/lvlPack") != 0 || !endsWith(index.path, ".dir") ||
            index.size > kMaxLevelIndex)
            continue;
        // The index and its data share a name: "Anvis2/lvlPack1.dir" belongs to
        // "Anvis2/lvlPack1.dat". An index without its partner is skipped.
        const std::string dataPath = index.path.substr(0, index.path.size() - 4) + ".dat";
        const DiscFile* data = nullptr;
        for (const DiscFile& f : s_files)
            if (f.path == dataPath) data = &f;
        if (!data || index.size == 0) continue;
        std::string text(index.size, '\0');
        if (!discRead(index.offset, text.data(), index.size)) continue;
        // The first line is not an entry, so parsing starts behind its newline; a text without a
        // newline has no entries.
        size_t at = text.find('\n');
        if (at == std::string::npos) continue;
        while (at < text.size()) {
            // Here at stands on the newline before the line to parse. The last line may lack one:
            // to then becomes the text's size, which also ends the loop.
            const size_t from = at + 1;
            size_t to = text.find('\n', from);
            if (to == std::string::npos) to = text.size();
            at = to;
            const std::string line = text.substr(from, to - from);
            char name[64];
            unsigned long long offset = 0, size = 0;
            unsigned unused = 0, zero = 0;
            // All five fields must parse and the last must be 0. The width 63 leaves room for the
            // terminator in name.
            if (sscanf(line.c_str(), "%63s %llu %llu %u %u", name, &offset, &size, &unused, &zero) != 5 || zero != 0)
                continue;
            const int level = levelOfName(name);
            // Subtracting avoids an overflow in offset + size, and is valid because offset was
            // checked first. With 1000 bytes of data, offset 900 and size 200 fail, as only 100
            // remain.
            if (level < 0 || offset > data->size || size > data->size - offset) continue;
            // Offsets in the index count from the start of the data file and are stored as disc
            // offsets: data at 0x1000 with offset 0x200 and size 0x100 gives [0x1200, 0x1300).
            s_levels.push_back({data->offset + offset, data->offset + offset + size, level});
        }
    }
    logf("disc", "%zu level resources in Anvis2/lvlPack*.dat", s_levels.size());
}

std::string discFileAt(uint64_t offset) {
    for (const DiscFile& f : s_files) {
        // The end is computed in 64 bits, as a 32-bit offset plus size could wrap. A file at
        // 0x1000 read at 0x1010 is reported as its path and "+0x10".
        if (offset >= f.offset && offset < uint64_t(f.offset) + f.size) {
            char within[32];
            snprintf(within, sizeof within, "+0x%llX", static_cast<unsigned long long>(offset - f.offset));
            return f.path + within;
        }
    }
    return {};
}

// A read outside the level ranges changes nothing, so the current level survives reads of other
// files.
void discNoteRead(uint64_t discOffset) {
    for (const LevelRes& r : s_levels) {
        if (r.start <= discOffset && discOffset < r.end) return discSetLevel(r.level);
    }
}

int discLevel() { return s_level.load(); }

void discSetLevel(int level) {
    // Many reads fall in the same level; stopping here keeps the log and the presence service to
    // actual changes. A negative level is stored but not announced.
    if (level == s_level.load()) return;
    s_level.exchange(level);
    if (level < 0) return;
    logf("level", "level l%02d (%s)", level, levelDescription(level).c_str());
    discord::setLevel(level);
}

uint32_t bootDisc() {
    uint8_t header[disc::kHeaderSize];
    if (!discRead(0, header, sizeof header)) fatal("cannot read the disc header");
    // The region was settled earlier, so the header is compared with it again before anything is
    // placed in guest memory.
    if (memcmp(header, regionId(), 6) != 0)
        fatal("the disc changed: game ID %s, not %s",
              printableText(std::string(reinterpret_cast<const char*>(header), 6), true).c_str(), regionId());
    if (header[7] != 0) fatal("unsupported disc revision %u (rev 0 is supported)", unsigned(header[7]));

    const uint32_t dolOffset = be32(header + disc::kDolOffsetField);
    uint8_t dol[disc::kDolHeaderSize];
    if (!discRead(dolOffset, dol, sizeof dol)) fatal("cannot read the DOL header");
    for (int i = 0; i < disc::kDolSections; ++i) {
        const uint32_t size = be32(dol + disc::kDolSectionSizes + 4 * i);
        // A size of 0 marks an unused section slot, whose address and offset are not looked at.
        if (size == 0) continue;
        const uint32_t address = be32(dol + disc::kDolSectionAddresses + 4 * i);
        // Checked before the read, in 64 bits: a section outside main memory would land outside guest memory.
        if (!inMainMemory(address, size))
            fatal("DOL section %d (%08X, %u bytes) does not lie in guest main memory", i, address, size);
        // Section offsets count from the start of the DOL, not of the disc.
        const uint64_t from = uint64_t(dolOffset) + be32(dol + disc::kDolSectionOffsets + 4 * i);
        if (!discRead(from, physPtr(address, size), size)) fatal("cannot read DOL section %d", i);
    }
    // The BSS range is not cleared (guest memory starts zeroed), but one outside main memory is no executable.
    const uint32_t bssAddress = be32(dol + 0xD8), bssSize = be32(dol + 0xDC);
    if (bssSize != 0 && !inMainMemory(bssAddress, bssSize))
        fatal("the DOL's BSS range (%08X, %u bytes) does not lie in guest main memory", bssAddress, bssSize);

    const uint32_t fstOffset = be32(header + disc::kFstOffsetField), fstSize = be32(header + disc::kFstSizeField);
    const uint32_t fstMax = be32(header + disc::kFstMaxSizeField);
    // The second header block sits below the FST: both must stay above the start of main memory.
    if (fstMax > kHeader2Top - kMem1)
        fatal("the FST's maximum size %u does not leave room for it in guest main memory", fstMax);
    // Rounding down to 32 bytes only moves the blocks lower, so the reserved room never shrinks. A
    // maximum of 0x12345 puts the table at 0x817EDCA0 and the second header block at 0x817EBCA0.
    const uint32_t fstAddress = (kFstTop - fstMax) & ~31u;
    const uint32_t header2 = (kHeader2Top - fstMax) & ~31u;
    // The room reserved is the maximum size plus at most 31 bytes of rounding; a table larger than
    // that would run past the end of memory and stops here.
    if (!inMainMemory(fstAddress, fstSize))
        fatal("the FST (%u bytes at %08X) does not lie in guest main memory", fstSize, fstAddress);
    if (!discRead(fstOffset, physPtr(fstAddress, fstSize), fstSize)) fatal("cannot read the FST");
    discRead(disc::kHeaderSize, physPtr(header2, disc::kHeader2Size), disc::kHeader2Size);

    // The console's own boot leaves the start of the disc header, with the game ID, at the bottom
    // of main memory, where games look for it.
    memcpy(physPtr(kMem1, 0x20), header, 0x20);
    // These begin at 0x80000020, right behind the 0x20 header bytes, so neither write disturbs the
    // other. They wait until here because three values depend on where the table and the second
    // header block were placed.
    const struct {
        uint32_t address, value;
    } globals[] = {
        {0x80000020, 0x0D15EA5E}, {0x80000024, 1},          {0x80000028, 0x01800000},
        {0x8000002C, 3},          {0x80000030, 0},          {0x80000034, header2},
        {0x80000038, fstAddress}, {0x8000003C, fstMax},     {0x800000CC, 0},
        {0x800000D0, 0x01000000}, {0x800000EC, 0x81800000}, {0x800000F0, 0x01800000},
        {0x800000F4, header2},    {0x800000F8, 0x09A7EC80}, {0x800000FC, 0x1CF7C580},
    };
    for (const auto& g : globals) wr32(g.address, g.value);

    const uint32_t entry = be32(dol + disc::kDolEntry);
    logf("boot", "DOL entry %08X, FST at %08X, arena high %08X", entry, fstAddress, header2);
    return entry;
}

}  // namespace rt
