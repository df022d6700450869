// Reading the translator's inputs; every size and offset of a file is checked before it is used.
#include "tools/recomp/image.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

namespace recomp {

namespace {

// Turns the translator's input files into the structures of image.h. readImage loads an executable
// whole and passes the bytes to readImageData, which picks readElf or readDol by the leading
// bytes; both fill segments that Image::word and Image::inCode later search by guest address. The
// text readers share readLines, which feeds them one line at a time through a callback and stops
// at the first refusal. Failure comes back as an empty optional or false, and the readers describe
// it in err. be32 and be16 give 0 rather than read past the end, so a range check is needed
// wherever 0 would pass for real data.
uint32_t be32(const std::vector<uint8_t>& b, size_t o) {
    return o + 4 <= b.size() ? uint32_t(b[o]) << 24 | b[o + 1] << 16 | b[o + 2] << 8 | b[o + 3] : 0;
}
uint32_t be16(const std::vector<uint8_t>& b, size_t o) { return o + 2 <= b.size() ? uint32_t(b[o]) << 8 | b[o + 1] : 0; }

// The 64-bit parameters keep the sum of two 32-bit file fields from wrapping: offset 0xFFFFFFF0
// with size 0x20 gives 0x100000010 and is refused, where 32 bits would give 0x10. On failure out
// is left as it was.
bool slice(const std::vector<uint8_t>& f, uint64_t off, uint64_t size, std::vector<uint8_t>* out) {
    if (off + size > f.size()) return false;
    out->assign(f.begin() + long(off), f.begin() + long(off + size));
    return true;
}

std::optional<Image> readDol(const std::vector<uint8_t>& f, std::string* err) {
    // The last header field read below is the entry at 0xE0, so past this check be32 cannot fall
    // back to 0 for a header word.
    if (f.size() < 0x100) {
        *err = "DOL header is short";
        return std::nullopt;
    }
    Image img;
    for (int i = 0; i < 18; ++i) {
        // The header holds three parallel arrays of 18 words: file offsets, addresses, sizes.
        // Section 7 has its offset at 0x1C, its address at 0x64 and its size at 0xAC.
        const uint32_t off = be32(f, 4 * i), addr = be32(f, 0x48 + 4 * i), size = be32(f, 0x90 + 4 * i);
        // A slot of size 0 is unused, so its offset and address are not checked either.
        if (size == 0) continue;
        Segment s;
        s.vaddr = addr;
        // The first seven slots are text sections, the other eleven data.
        s.code = i < 7;
        // An end of exactly 0x100000000 is allowed, since the section then just touches the top of
        // the address space.
        if (uint64_t(addr) + size > 0x100000000ull || !slice(f, off, size, &s.bytes)) {
            *err = "DOL section " + std::to_string(i) + " lies outside the file or the address space";
            return std::nullopt;
        }
        img.segments.push_back(std::move(s));
    }
    img.entry = be32(f, 0xE0);
    return img;
}

std::optional<Image> readElf(const std::vector<uint8_t>& f, std::string* err) {
    Image img;
    img.entry = be32(f, 24);
    // The header's own entry sizes are not read: program headers are taken as 32 bytes and section
    // headers as 40, their sizes in 32-bit ELF.
    const uint32_t phoff = be32(f, 28), shoff = be32(f, 32), phnum = be16(f, 44), shnum = be16(f, 48);
    for (uint32_t i = 0; i < phnum; ++i) {
        const uint64_t p = phoff + 32ull * i;
        if (p + 32 > f.size()) {
            *err = "ELF program headers lie outside the file";
            return std::nullopt;
        }
        // Type 1 is PT_LOAD; the other program headers bring nothing into memory of their own.
        if (be32(f, p) != 1) continue;
        Segment s;
        s.vaddr = be32(f, p + 8);
        // Bit 0 of the flags is PF_X, so code here means executable.
        s.code = be32(f, p + 24) & 1;
        const uint32_t filesz = be32(f, p + 16);
        if (uint64_t(s.vaddr) + filesz > 0x100000000ull || !slice(f, be32(f, p + 4), filesz, &s.bytes)) {
            *err = "ELF segment lies outside the file";
            return std::nullopt;
        }
        img.segments.push_back(std::move(s));
    }
    // Symbols are optional: a section header or table that does not fit the file is passed over,
    // whereas a bad segment fails the whole read.
    for (uint32_t i = 0; i < shnum; ++i) {
        const uint64_t sh = shoff + 40ull * i;
        if (sh + 40 > f.size() || be32(f, sh + 4) != 2) continue;  // SHT_SYMTAB
        const uint32_t symOff = be32(f, sh + 16), symSize = be32(f, sh + 20), link = be32(f, sh + 24);
        // A symbol table's link field is the index of the section that holds its names.
        const uint64_t strHdr = shoff + 40ull * link;
        if (strHdr + 40 > f.size()) continue;
        const uint32_t strOff = be32(f, strHdr + 16), strSize = be32(f, strHdr + 20);
        // The loop below indexes f directly and points into its data, so both tables must lie
        // wholly inside the file first.
        if (uint64_t(symOff) + symSize > f.size() || uint64_t(strOff) + strSize > f.size()) continue;
        // Symbols are 16 bytes each and a partial one at the end is ignored: a size of 40 gives
        // those at 0 and 16.
        for (uint32_t o = 0; o + 16 <= symSize; o += 16) {
            const uint32_t name = be32(f, symOff + o), value = be32(f, symOff + o + 4), size = be32(f, symOff + o + 8);
            const uint8_t info = f[symOff + o + 12];
            if ((info & 0xF) != 2 || name >= strSize) continue;  // STT_FUNC
            const char* n = reinterpret_cast<const char*>(f.data() + strOff + name);
            // The length is bounded by what remains of the string table, so a name without a
            // terminator ends there.
            img.funcSyms.push_back({value, size, std::string(n, strnlen(n, strSize - name))});
        }
    }
    return img;
}

}  // namespace

// The first segment that holds all four bytes answers; a word straddling two segments is not
// found. The sums are 64-bit so that an address near 0xFFFFFFFF does not wrap into range.
// Alignment is not asked for, and out is unchanged on false.
bool Image::word(uint32_t addr, uint32_t* out) const {
    for (const Segment& s : segments) {
        if (addr >= s.vaddr && uint64_t(addr) + 4 <= uint64_t(s.vaddr) + s.bytes.size()) {
            *out = be32(s.bytes, addr - s.vaddr);
            return true;
        }
    }
    return false;
}

// A whole instruction must fit: in a code segment of 0x10 bytes at 0x80003100, 0x8000310C passes
// and 0x8000310D does not.
bool Image::inCode(uint32_t addr) const {
    for (const Segment& s : segments)
        if (s.code && addr >= s.vaddr && uint64_t(addr) + 4 <= uint64_t(s.vaddr) + s.bytes.size()) return true;
    return false;
}

std::optional<Image> readImage(const std::string& path, std::string* err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *err = "cannot open " + path;
        return std::nullopt;
    }
    return readImageData({std::istreambuf_iterator<char>(in), {}}, err);
}

std::optional<Image> readImageData(const std::vector<uint8_t>& f, std::string* err) {
    // After the magic, 1 means 32-bit and 2 big-endian; anything else, other kinds of ELF
    // included, is read as a DOL. The literal is split because the E would otherwise be taken as a
    // further digit of the hex escape.
    if (f.size() >= 6 && memcmp(f.data(), "\x7F" "ELF\x01\x02", 6) == 0) return readElf(f, err);
    return readDol(f, err);
}

bool readLines(const std::string& path, std::string* err,
               const std::function<bool(std::istringstream& words, const std::string& where)>& fn) {
    std::ifstream in(path);
    if (!in) {
        *err = "cannot open " + path;
        return false;
    }
    std::string line;
    // n counts skipped lines too, so that the position in a message matches the file.
    for (int n = 1; std::getline(in, line); ++n) {
        if (const size_t h = line.find('#'); h != std::string::npos) line.resize(h);
        // The carriage return counts as blank, so empty lines of a file with CRLF endings are
        // skipped as well.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::istringstream words(line);
        if (!fn(words, path + ":" + std::to_string(n) + ": ")) return false;
    }
    return true;
}

std::optional<std::vector<FuncDef>> readFunctionList(const std::string& path, std::string* err) {
    std::vector<FuncDef> out;
    const bool ok = readLines(path, err, [&](std::istringstream& ls, const std::string& where) {
        std::string a, s, name;
        ls >> a >> s >> name;
        FuncDef d;
        char* end = nullptr;
        const unsigned long v = strtoul(a.c_str(), &end, 16);
        // The whole word must be hex and a multiple of 4, as instructions are. The comma sets err
        // and then returns false.
        if (*end || v > 0xFFFFFFFFul || (v & 3)) return *err = where + "not a function address: " + a, false;
        d.address = uint32_t(v);
        if (!s.empty()) d.size = uint32_t(strtoul(s.c_str(), nullptr, 16));
        d.name = name;
        out.push_back(d);
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

bool writeFunctionList(const std::string& path, const Image& img) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    fprintf(f, "# address size name, from the ELF's function symbols\n");
    // The map puts the lines in address order, and emplace keeps the first symbol where several
    // share an address. Symbols outside the code are left out.
    std::map<uint32_t, const Image::Sym*> byAddr;
    for (const Image::Sym& s : img.funcSyms)
        if (img.inCode(s.address)) byAddr.emplace(s.address, &s);
    for (const auto& [a, s] : byAddr) fprintf(f, "%08X %X %s\n", a, s->size, s->name.c_str());
    // Buffered text may only be written out here, so the result of closing counts.
    return fclose(f) == 0;
}

namespace {

// "USA LOCAL" pairs in hex, "#" comments; the order is checked when the tables are written.
bool readAddrMap(const std::string& path, std::vector<AddrPair>* out, std::string* err) {
    return readLines(path, err, [&](std::istringstream& ls, const std::string& where) {
        std::string u, l, extra;
        ls >> u >> l >> extra;
        char* e1 = nullptr;
        char* e2 = nullptr;
        const unsigned long a = strtoul(u.c_str(), &e1, 16), b = strtoul(l.c_str(), &e2, 16);
        // strtoul reads an empty word as 0 without complaint, so a missing second address has to
        // be caught by itself.
        if (l.empty() || !extra.empty() || *e1 || *e2 || a > 0xFFFFFFFFul || b > 0xFFFFFFFFul)
            return *err = where + "not a pair of addresses", false;
        out->push_back({uint32_t(a), uint32_t(b)});
        return true;
    });
}

}  // namespace

std::optional<Config> readConfig(const std::string& path, const std::map<std::string, uint32_t>& names,
                                 std::string* err) {
    Config c;
    // A known name wins over a hex reading, so a function called "add" is found as such. The
    // offset's base follows its prefix, unlike the address's: with main at 0x80003100, both
    // main+0x10 and main+16 give 0x80003110.
    auto addr = [&](const std::string& t, uint32_t* out) {
        std::string base = t;
        uint32_t off = 0;
        if (const size_t p = t.find('+'); p != std::string::npos) {
            base = t.substr(0, p);
            off = uint32_t(strtoul(t.c_str() + p + 1, nullptr, 0));
        }
        if (auto it = names.find(base); it != names.end()) {
            *out = it->second + off;
            return true;
        }
        char* end = nullptr;
        const unsigned long v = strtoul(base.c_str(), &end, 16);
        if (base.empty() || *end || v > 0xFFFFFFFFul) return false;
        *out = uint32_t(v) + off;
        return true;
    };
    const bool ok = readLines(path, err, [&](std::istringstream& ls, const std::string& where) {
        std::string key, a, b;
        ls >> key >> a >> b;
        uint32_t v = 0;
        if (key == "id") {
            if (a.empty()) return *err = where + "id without a value", false;
            c.id = a;
        } else if (key == "idle_loop" || key == "save_context" || key == "hook" || key == "name") {
            if (!addr(a, &v)) return *err = where + "unknown address " + a, false;
            if (key == "idle_loop") c.idleLoop = v;
            else if (key == "save_context") c.saveContext = v;
            else if (b.empty()) return *err = where + key + " without a name", false;
            else (key == "hook" ? c.hooks : c.names).push_back({v, b});
        } else if (key == "weak_hooks") {
            if (a.empty()) return *err = where + "weak_hooks without a name", false;
            // The first two names are already in a and b, the second perhaps empty; the stream
            // holds the rest.
            for (std::string name : {a, b})
                if (!name.empty()) c.weakHooks.insert(name);
            for (std::string name; ls >> name;) c.weakHooks.insert(name);
        } else if (key == "addrmap") {
            if (a.empty()) return *err = where + "addrmap without a file", false;
            const std::filesystem::path file = std::filesystem::path(path).parent_path() / a;
            // Pairs are appended, so several addrmap lines add up in file order.
            return readAddrMap(file.string(), &c.addrMap, err);
        } else {
            return *err = where + "unknown key " + key, false;
        }
        return true;
    });
    if (!ok) return std::nullopt;
    // These checks wait for the end of the file because its lines may come in any order, a
    // weak_hooks line before its hook included.
    if (c.id.empty()) return *err = path + ": no id", std::nullopt;
    for (const std::string& w : c.weakHooks) {
        bool bound = false;
        for (const Hook& h : c.hooks) bound |= h.name == w;
        if (!bound) return *err = path + ": weak hook " + w + " is no hook", std::nullopt;
    }
    return c;
}

}  // namespace recomp
