// Reading the translator's input from a disc image through the runtime's disc library, so every format the
// program runs from (ISO/GCM, CISO, WIA, RVZ) can be translated.
#include "tools/recomp/disc_input.h"

#include "rt/disc_image.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace recomp {

namespace {

namespace fs = std::filesystem;

// Pads to eight digits, so 0x3100 becomes "00003100".
std::string hex8(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// Eight hex digits are what 32 bits can hold, so longer text is refused rather than truncated.
// That counts a prefix too: "0x80003100" has ten characters and fails. On failure out is left
// alone.
bool parseHex(const std::string& t, uint32_t* out) {
    if (t.empty() || t.size() > 8) return false;
    char* end = nullptr;
    const unsigned long v = strtoul(t.c_str(), &end, 16);
    if (*end) return false;
    *out = uint32_t(v);
    return true;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char above 0x7F can be; hence the
    // cast.
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The disc's file of that path: exact, then without a leading "/", then ignoring case (the console's own
// lookups ignore case).
const disc::FileEntry* findFile(const std::vector<disc::FileEntry>& files, std::string path) {
    // The exact pass covers the whole list before case is ignored, so an exact match wins over an
    // earlier entry that differs in case. The result points into files and is valid only while
    // that vector stays unchanged.
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    for (const disc::FileEntry& f : files)
        if (f.path == path) return &f;
    const std::string want = lower(path);
    for (const disc::FileEntry& f : files)
        if (lower(f.path) == want) return &f;
    return nullptr;
}

// The disc's files, one a line after a heading line; files of at least minSize bytes are marked as able to hold the code.
std::string fileList(const std::vector<disc::FileEntry>& files, uint32_t minSize) {
    std::string s = "The disc's files (path, size in bytes):";
    if (files.empty()) s += "\n  (none)";
    for (const disc::FileEntry& f : files) {
        // snprintf cuts an overlong path to the buffer instead of overrunning it. A minSize of 0
        // turns the size mark off.
        char line[512];
        snprintf(line, sizeof line, "\n  %-48s %10u%s", f.path.c_str(), f.size,
                 minSize && f.size >= minSize ? "  (large enough)" : "");
        s += line;
    }
    return s;
}

// The bytes of [from, to) of a segment as a segment of its own.
Segment piece(const Segment& s, uint32_t from, uint32_t to, bool code) {
    // The caller must keep from and to inside the segment, with from not above to; nothing is
    // checked here. The bytes are copied, so s may be changed afterwards.
    Segment p;
    p.vaddr = from;
    p.code = code;
    p.bytes.assign(s.bytes.begin() + long(from - s.vaddr), s.bytes.begin() + long(to - s.vaddr));
    return p;
}

// Cuts the executable's text sections to the layout's code ranges: what lies outside them stays readable as data.
bool applyMainRanges(Image& img, const Layout& layout, const std::string& where, std::string* err) {
    if (layout.main.empty()) return true;
    for (const Layout::Range& r : layout.main) {
        // First checks that code sections cover each range without a gap, before anything in img
        // changes. A range may span sections: for 80003100-80009000 over sections ending at
        // 80005000 and 8000A000, a goes from 80003100 to 80005000 to 80009000.
        for (uint32_t a = r.start; a < r.end;) {
            const Segment* in = nullptr;
            for (const Segment& s : img.segments)
                if (s.code && a >= s.vaddr && uint64_t(a) < uint64_t(s.vaddr) + s.bytes.size()) in = &s;
            if (!in) {
                *err = "the disc's main executable has no code at " + hex8(a) + ", inside the code range " +
                       hex8(r.start) + "-" + hex8(r.end) + " of " + where + ": the disc is not that release";
                return false;
            }
            a = uint32_t(std::min<uint64_t>(uint64_t(in->vaddr) + in->bytes.size(), r.end));
        }
    }
    std::vector<Segment> out;
    for (const Segment& s : img.segments) {
        if (!s.code) {
            out.push_back(s);
            continue;
        }
        const uint32_t end = uint32_t(s.vaddr + s.bytes.size());
        // Cuts the section at the range borders. A section 80003000-80004000 with the range
        // 80003400-80003800 becomes data up to 80003400, code up to 80003800 and data for the
        // rest.
        for (uint32_t a = s.vaddr; a < end;) {
            const Layout::Range* in = nullptr;
            uint32_t nextStart = end;
            for (const Layout::Range& r : layout.main) {
                if (a >= r.start && a < r.end) in = &r;
                else if (r.start > a) nextStart = std::min(nextStart, r.start);
            }
            // Either bound lies above a, since a range holding a ends after it and nextStart is a
            // later start or the section's end; so the loop moves on each time.
            const uint32_t to = in ? std::min(end, in->end) : nextStart;
            out.push_back(piece(s, a, to, in != nullptr));
            a = to;
        }
    }
    img.segments = std::move(out);
    return true;
}

// Both spans exclude their end, so neighbours that just touch don't overlap. The end is 64 bits
// wide because it may be 0x100000000, one past the last address.
bool overlaps(const Image& img, uint32_t start, uint64_t end) {
    for (const Segment& s : img.segments)
        if (start < uint64_t(s.vaddr) + s.bytes.size() && s.vaddr < end) return true;
    return false;
}

// On success header holds the disc's first kHeaderSize bytes, from which the callers take the game
// ID and the revision. On failure err is set and the result is null.
std::unique_ptr<disc::Image> openDisc(const std::string& path, uint8_t (&header)[disc::kHeaderSize], std::string* err) {
    std::string why;
    std::unique_ptr<disc::Image> disc = disc::open(path, why);
    if (!disc) {
        *err = path + ": cannot read it as a disc image: " + why;
        return nullptr;
    }
    if (!disc->read(0, header, sizeof header) || disc::be32(header + disc::kMagicOffset) != disc::kDiscMagic) {
        *err = path + ": not a GameCube disc image (" + disc->kind() + " file without the disc magic)";
        return nullptr;
    }
    return disc;
}

// Unprintable bytes become '?', so the ID can go into messages and paths as text.
std::string gameId(const uint8_t* header) {
    std::string id(reinterpret_cast<const char*>(header), 6);
    for (char& ch : id)
        if (!isprint(static_cast<unsigned char>(ch))) ch = '?';
    return id;
}

}  // namespace

std::optional<std::string> discGameId(const std::string& discPath, std::string* err) {
    uint8_t header[disc::kHeaderSize];
    if (!openDisc(discPath, header, err)) return std::nullopt;
    return gameId(header);
}

std::optional<ModuleArg> parseModuleArg(const std::string& text, std::string* err) {
    const size_t at = text.rfind('@');
    ModuleArg m;
    if (at == std::string::npos || at == 0 || !parseHex(text.substr(at + 1), &m.address) || (m.address & 3)) {
        *err = "--module " + text + ": expected DISCPATH@ADDR, ADDR the module's load address in hex";
        return std::nullopt;
    }
    m.discPath = text.substr(0, at);
    return m;
}

std::string releaseConfigPath(const std::string& releaseDir) { return (fs::path(releaseDir) / "symbols.txt").string(); }
std::string releaseLayoutPath(const std::string& releaseDir) { return (fs::path(releaseDir) / "layout.txt").string(); }

std::optional<Layout> readLayout(const std::string& path, std::string* err) {
    Layout l;
    const bool ok = readLines(path, err, [&](std::istringstream& ls, const std::string& where) {
        std::string key, a, b, c, extra;
        // Words the line lacks stay empty, which is how the checks below tell a missing field;
        // extra catches one too many. As the fields split at white space, a DISCPATH here can't
        // contain any.
        ls >> key >> a >> b >> c >> extra;
        uint32_t start = 0, end = 0;
        if (key == "revision") {
            // The number is read as hex, so "10" means revision 16. The limit of 255 fits the
            // single header byte it is compared with.
            if (!parseHex(a, &start) || start > 255 || !b.empty()) return *err = where + "revision wants a number", false;
            l.revision = start;
        } else if (key == "main" || key == "module") {
            // START must be a multiple of 4, while END need not be. A module may leave out its
            // path, and readDiscImage then requires a matching --module argument.
            if (!parseHex(a, &start) || !parseHex(b, &end) || start >= end || (start & 3) ||
                (key == "main" && !c.empty()) || !extra.empty())
                return *err = where + key + " wants START END" + (key == "module" ? " [DISCPATH]" : "") +
                              " in hex, START below END", false;
            if (key == "main") l.main.push_back({start, end});
            else l.modules.push_back({start, end, c});
        } else {
            return *err = where + "unknown key " + key, false;
        }
        return true;
    });
    if (!ok) return std::nullopt;
    return l;
}

std::optional<Image> readDiscImage(const std::string& discPath, const std::string& releaseDir,
                                   const std::vector<ModuleArg>& modules, std::string* err) {
    // The release's own files are read before the disc is opened, because the ID and revision
    // checks need them.
    auto cfg = readConfig(releaseConfigPath(releaseDir), {}, err);
    if (!cfg) return std::nullopt;
    auto layout = readLayout(releaseLayoutPath(releaseDir), err);
    if (!layout) return std::nullopt;
    const std::string release = releaseDir + " (" + cfg->id + ")";

    std::string why;
    uint8_t header[disc::kHeaderSize];
    const std::unique_ptr<disc::Image> disc = openDisc(discPath, header, err);
    if (!disc) return std::nullopt;
    const std::string id = gameId(header);
    if (id != cfg->id) {
        *err = discPath + " holds the game ID " + id + ", but " + release + " describes " + cfg->id +
               ": pass the release folder of the disc's game ID (" +
               (fs::path(releaseDir).parent_path() / id).string() + ")";
        return std::nullopt;
    }
    // A layout without a revision line accepts any revision of the game.
    if (layout->revision && header[7] != *layout->revision) {
        *err = discPath + " is revision " + std::to_string(header[7]) + " of " + id + ", but " + release +
               " describes revision " + std::to_string(*layout->revision);
        return std::nullopt;
    }

    std::string dol;
    if (!disc::readDol(*disc, dol, why)) {
        *err = discPath + ": " + why;
        return std::nullopt;
    }
    auto img = readImageData(std::vector<uint8_t>(dol.begin(), dol.end()), &why);
    if (!img) {
        *err = discPath + ": the main executable: " + why;
        return std::nullopt;
    }
    // Must run before the modules are added: their segments are code too and would be cut by the
    // main executable's ranges.
    if (!applyMainRanges(*img, *layout, release, err)) return std::nullopt;

    std::vector<disc::FileEntry> files;
    // The file table is read only when some module is wanted; otherwise files and load both stay
    // empty and the module loops do nothing.
    if ((!layout->modules.empty() || !modules.empty()) && !disc::readFileTable(*disc, files, why)) {
        *err = discPath + ": " + why;
        return std::nullopt;
    }
    // Every module the layout places, with the disc file the command line or the layout names; without a layout
    // of modules, each module named on the command line is code as a whole.
    std::vector<Layout::Module> load;
    for (const ModuleArg& m : modules) {
        if (layout->modules.empty()) {
            // An end of 0 marks a module whose code size is not known from a layout; the file's
            // size is used further down.
            load.push_back({m.address, 0, m.discPath});
            continue;
        }
        bool placed = false;
        // The address has to equal a module's start, since the loop below pairs arguments with
        // layout entries by it.
        for (const Layout::Module& lm : layout->modules) placed |= lm.start == m.address;
        if (!placed) {
            std::string starts;
            for (const Layout::Module& lm : layout->modules) starts += (starts.empty() ? "" : ", ") + hex8(lm.start);
            *err = "--module " + m.discPath + "@" + hex8(m.address) + ": " + release + " has no module at " +
                   hex8(m.address) + " (its modules load at " + starts + ")";
            return std::nullopt;
        }
    }
    for (const Layout::Module& lm : layout->modules) {
        Layout::Module m = lm;
        // The command line overrides the layout's path; if an address is given twice, the last
        // argument wins.
        for (const ModuleArg& a : modules)
            if (a.address == lm.start) m.discPath = a.discPath;
        if (m.discPath.empty()) {
            *err = release + " does not name the disc file of its code module at " + hex8(m.start) + " (" +
                   std::to_string(m.end - m.start) + " bytes of code, " + hex8(m.start) + "-" + hex8(m.end) +
                   "): pass --module DISCPATH@" + hex8(m.start) + " with the file that holds it.\n" +
                   fileList(files, m.end - m.start);
            return std::nullopt;
        }
        load.push_back(m);
    }
    for (const Layout::Module& m : load) {
        const disc::FileEntry* f = findFile(files, m.discPath);
        const uint32_t codeSize = m.end ? m.end - m.start : 0;
        if (!f) {
            *err = "the module " + m.discPath + " (for " + hex8(m.start) + ") is not on the disc.\n" +
                   fileList(files, codeSize);
            return std::nullopt;
        }
        if (f->size < codeSize) {
            *err = "the module " + f->path + " holds " + std::to_string(f->size) + " bytes, fewer than the " +
                   std::to_string(codeSize) + " bytes of code " + release + " has at " + hex8(m.start) + "-" +
                   hex8(m.end) + ".\n" + fileList(files, codeSize);
            return std::nullopt;
        }
        // The code must lie apart from everything else; what the file holds behind it is data as far as the next
        // module or section.
        const uint64_t codeEnd = uint64_t(m.start) + (codeSize ? codeSize : f->size);
        // For code 80500000-80510000 in a file of 0x18000 bytes with the next module at 80514000,
        // codeEnd is 80510000 and dataEnd drops from 80518000 to 80514000. The segment then gets
        // 0x10000 bytes of code and 0x4000 of data.
        uint64_t dataEnd = std::min<uint64_t>(uint64_t(m.start) + f->size, 0x100000000ull);
        for (const Segment& s : img->segments)
            if (s.vaddr > m.start) dataEnd = std::min<uint64_t>(dataEnd, s.vaddr);
        // Looks at the whole load list, including modules not yet read, so the result doesn't hang
        // on their order.
        for (const Layout::Module& other : load)
            if (other.start > m.start) dataEnd = std::min<uint64_t>(dataEnd, other.start);
        // The limits above consider only starts beyond m.start. A segment that begins at or below
        // it, such as a second module at the same address, is caught by overlaps.
        if (f->size == 0 || codeEnd > dataEnd || overlaps(*img, m.start, codeEnd)) {
            *err = "the module " + f->path + " (" + std::to_string(f->size) + " bytes, code at " + hex8(m.start) +
                   ") is empty or its code overlaps the executable or another module";
            return std::nullopt;
        }
        Segment s;
        s.vaddr = m.start;
        s.code = true;
        s.bytes.resize(size_t(dataEnd - m.start));
        if (!disc->read(f->offset, s.bytes.data(), uint32_t(s.bytes.size()))) {
            *err = discPath + ": cannot read " + f->path;
            return std::nullopt;
        }
        if (codeEnd < dataEnd) {
            // The data must be copied out before the resize drops those bytes from s.
            Segment rest = piece(s, uint32_t(codeEnd), uint32_t(dataEnd), false);
            s.bytes.resize(size_t(codeEnd - m.start));
            img->segments.push_back(std::move(s));
            img->segments.push_back(std::move(rest));
        } else {
            img->segments.push_back(std::move(s));
        }
        img->seeds.push_back(m.start);
    }
    // Runs after the modules are in place, so that addresses inside them count as code. Hooks and
    // names that fall in data, such as text cut away by the layout, give no seed.
    for (const Hook& h : cfg->hooks)
        if (img->inCode(h.address)) img->seeds.push_back(h.address);
    for (const Hook& h : cfg->names)
        if (img->inCode(h.address)) img->seeds.push_back(h.address);
    return img;
}

// Removes numbered sources left by an earlier run that wrote more groups. With groups 3 and files
// up to _04, it deletes _03 and _04 and stops at the missing _05, so it relies on numbering
// without gaps. The error_code overload returns false instead of throwing, which also ends the
// loop when a file can't be removed.
void pruneGroups(const std::string& outDir, const std::string& id, int groups) {
    for (int g = groups; g < 1000; ++g) {
        char name[64];
        snprintf(name, sizeof name, "%s_%02d.cpp", id.c_str(), g);
        std::error_code ec;
        if (!fs::remove(fs::path(outDir) / name, ec)) break;
    }
}

}  // namespace recomp
