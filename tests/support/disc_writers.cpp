/*
 * Builds disc images in memory for tests, by writing header fields, tables and file data at
 * computed offsets into growing byte vectors. makeIso turns a description into a GameCube ISO, and
 * its result can go to makeCiso, or through wiaLayout and then writeWia for WIA and RVZ. wiaLayout
 * decides how the disc is cut into groups and what bytes stand for each, while writeWia lays those
 * parts out in a file, so a test can alter the layout between the two calls. Numbers are stored
 * big-endian, except the CISO block size. A request that cannot be met ends the process through
 * misuse, while reading or writing real files reports failure through an error string.
 */
#include "tests/support/disc_writers.h"
#include "tests/support/dol_writer.h"

#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

namespace testsupport {

namespace {

// The caller must have checked that four bytes are readable at p.
std::uint32_t getBe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// A writer asked for an image it cannot make: a mistake in the test itself.
[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "disc writer: %s\n", what);
    std::abort();
}

// Works by division, so the alignment need not be a power of two, but it must not be zero. With v
// = 0x2841 and a = 32 the result is 0x2860; a value already aligned stays as it is.
std::uint64_t alignUp(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// Grows the disc when needed and zero-fills any gap, but never shrinks it. Bytes already there are
// overwritten, which lets makeIso write the file-system table after the files that lie behind it.
void place(Bytes& disc, std::uint64_t at, const Bytes& bytes) {
    if (disc.size() < at + bytes.size()) disc.resize(at + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), disc.begin() + std::ptrdiff_t(at));
}

// The file-system table: a tree of the paths, written depth first (each directory's entries follow it).
struct Node {
    std::string name;
    int file = -1;  // index into the image description's files; -1 for a directory
    // Held by pointer, so a node stays at its address when this vector grows.
    std::vector<std::unique_ptr<Node>> children;
};

// Walks the path from the root, one directory per slash, and creates the directories that are not
// there yet. What follows the last slash becomes a file node, without a check for an equal name,
// so the same path given twice yields two entries.
void addPath(Node& root, const std::string& path, int file) {
    Node* dir = &root;
    std::size_t from = 0;
    for (std::size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1) {
        const std::string part = path.substr(from, slash - from);
        // Matches directories only: a file with the same name is passed over and a separate
        // directory is made.
        auto it = std::find_if(dir->children.begin(), dir->children.end(),
                               [&](const auto& c) { return c->file < 0 && c->name == part; });
        if (it == dir->children.end()) {
            dir->children.push_back(std::make_unique<Node>());
            dir->children.back()->name = part;
            // push_back may have moved the vector's storage, so the iterator is taken again.
            it = dir->children.end() - 1;
        }
        dir = it->get();
    }
    dir->children.push_back(std::make_unique<Node>());
    dir->children.back()->name = path.substr(from);
    dir->children.back()->file = file;
}

// A table entry before it is encoded. It becomes 12 bytes on the disc; `file` is not written, but
// tells makeIso where to find the offset and size that are still open here.
struct FstEntry {
    bool dir;
    std::uint32_t nameOffset;
    std::uint32_t word1;  // file: disc offset; directory: parent index
    std::uint32_t word2;  // file: size; directory: index after its contents
    int file;
};

// Appends the node's descendants in depth-first order, so a directory's contents occupy the
// indices from its own plus one up to word2. For the paths a/x and b, the entries after the root
// are a (index 1, parent 0, word2 3), x (index 2) and b (index 3), with name offsets 0, 2 and 4.
// The caller adds the root entry first, since indices count from it.
void flatten(const Node& node, std::uint32_t parent, std::vector<FstEntry>& entries, std::string& names) {
    for (const auto& child : node.children) {
        const std::uint32_t index = std::uint32_t(entries.size());
        // The name offset is the length of the string table before this name is added. For files,
        // word1 and word2 are placeholders that makeIso replaces.
        entries.push_back({child->file < 0, std::uint32_t(names.size()), parent, 0, child->file});
        names += child->name;
        names += '\0';
        if (child->file < 0) {
            flatten(*child, index, entries, names);
            // Set after the recursion, when the contents have been counted. It goes through the
            // index because the recursion may have reallocated the vector.
            entries[index].word2 = std::uint32_t(entries.size());
        }
    }
}

Bytes zstdFrame(const std::uint8_t* data, std::size_t size, int level) {
    // With a buffer of the bound's size the compression cannot run out of room; the excess is cut
    // off below.
    Bytes out(ZSTD_compressBound(size));
    const std::size_t n = ZSTD_compress(out.data(), out.size(), data, size, level);
    if (ZSTD_isError(n)) misuse(ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

// Splits the bytes into runs, each a 4-byte length followed by that many bytes. Ten bytes with
// maxLiteral 4 give runs of 4, 4 and 2, or 22 bytes in all. An empty input writes nothing.
// maxLiteral must be from 1 to 0x7FFFFFFF: zero would make no progress, and a larger length would
// set the bit that marks a junk run.
void literalRuns(Bytes& out, const std::uint8_t* data, std::uint64_t size, std::uint32_t maxLiteral) {
    while (size > 0) {
        const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(size, maxLiteral));
        const std::size_t at = out.size();
        out.resize(at + 4);
        putBe32(out, at, n);
        out.insert(out.end(), data, data + n);
        data += n;
        size -= n;
    }
}

// The RVZ packed form of one group: literal runs around the junk spans that begin inside it. A span's part in
// a later group is written there as literal bytes, since a junk run's position restarts at its own group.
bool packGroup(const Bytes& data, std::uint64_t groupStart, const WiaOptions& options, Bytes& out) {
    std::vector<const JunkSpan*> spans;
    for (const JunkSpan& s : options.junk)
        if (s.offset >= groupStart && s.offset < groupStart + data.size()) spans.push_back(&s);
    if (spans.empty() && !options.packAll) return false;
    std::sort(spans.begin(), spans.end(), [](auto* a, auto* b) { return a->offset < b->offset; });
    out.clear();
    // Position in the group up to which the data has been written out, as literals or as junk.
    std::uint64_t q = 0;
    for (const JunkSpan* s : spans) {
        const std::uint64_t at = s->offset - groupStart;
        // Without this stop, at - q would wrap around to a huge literal size.
        if (at < q) misuse("overlapping junk spans");
        literalRuns(out, data.data() + q, at - q, options.maxLiteral);
        // A span that runs past the group is cut at the group's end.
        const std::uint64_t length = std::min<std::uint64_t>(s->length, data.size() - at);
        const std::size_t w = out.size();
        // A junk record is 4 bytes of length, with the top bit set, and 17 seed words of 4 bytes:
        // 72 in all. The junk bytes themselves are not stored or compared with the seed.
        out.resize(w + 72);
        putBe32(out, w, 0x80000000u | std::uint32_t(length));
        for (int k = 0; k < 17; k++) putBe32(out, w + 4 + 4 * std::size_t(k), s->seed[std::size_t(k)]);
        q = at + length;
    }
    literalRuns(out, data.data() + q, data.size() - q, options.maxLiteral);
    return true;
}

}  // namespace

// Writing at b.size() appends, which is how the tables below are built field by field.
void putBe32(Bytes& b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, 0);
    for (int i = 0; i < 4; i++) b[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}

void putBe64(Bytes& b, std::size_t at, std::uint64_t v) {
    putBe32(b, at, std::uint32_t(v >> 32));
    putBe32(b, at + 4, std::uint32_t(v));
}

// The file is "JUNK", a count, then the records: position, length and 17 seed words (76 bytes),
// followed by `length` bytes. If a record is cut off, `out` keeps the vectors read before it.
// Bytes after the last record are ignored.
bool readJunkVectors(const std::string& path, std::vector<JunkVector>& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stream buffer iterators do not set the stream's end or fail bits, so !in reports a
    // failed open and not the normal end of the file.
    if (!in || file.size() < 8 || std::memcmp(file.data(), "JUNK", 4) != 0) {
        error = "cannot read junk vectors from " + path;
        return false;
    }
    const std::uint32_t count = getBe32(file.data() + 4);
    std::size_t at = 8;
    out.clear();
    for (std::uint32_t i = 0; i < count; i++) {
        // `at` never passes the file size, so the subtraction cannot wrap.
        if (file.size() - at < 76) {
            error = path + ": vector " + std::to_string(i) + " is cut off";
            return false;
        }
        JunkVector v;
        v.position = getBe32(file.data() + at);
        const std::uint32_t length = getBe32(file.data() + at + 4);
        for (int k = 0; k < 17; k++) v.seed[std::size_t(k)] = getBe32(file.data() + at + 8 + 4 * std::size_t(k));
        at += 76;
        if (file.size() - at < length) {
            error = path + ": vector " + std::to_string(i) + " is cut off";
            return false;
        }
        v.bytes.assign(file.begin() + std::ptrdiff_t(at), file.begin() + std::ptrdiff_t(at + length));
        at += length;
        out.push_back(std::move(v));
    }
    return true;
}

// Text starts at file offset 0x100, right after the header, and data follows at the next multiple
// of 32. With sizes 0x400 and 0x200, data lies at 0x500 and the file is 0x700 bytes long.
Bytes minimalDol(std::size_t textSize, std::size_t dataSize) {
    const std::uint32_t textAt = 0x100;
    const std::uint32_t dataAt = std::uint32_t(alignUp(textAt + textSize, 32));
    Bytes dol(dataAt + dataSize, 0);
    putBe32(dol, 0x00, textAt);
    putBe32(dol, 0x48, 0x80003100);
    putBe32(dol, 0x90, std::uint32_t(textSize));
    if (dataSize > 0) {
        // The first data slot comes after the seven text slots in each of the three tables.
        putBe32(dol, 0x00 + 7 * 4, dataAt);
        // Keeps the same distance between the sections in memory as in the file: data at file
        // offset 0x500 loads at 0x80003500.
        putBe32(dol, 0x48 + 7 * 4, std::uint32_t(0x80003100 + dataAt - textAt));
        putBe32(dol, 0x90 + 7 * 4, std::uint32_t(dataSize));
    }
    putBe32(dol, 0xE0, 0x80003100);
    for (std::size_t i = 0; i + 4 <= textSize; i += 4) putBe32(dol, textAt + i, 0x60000000);  // nop
    // Overwrites the last whole word, so the program returns at once after its nops. For a text
    // size of 10 that is the word at 4, and the two bytes left over stay zero.
    if (textSize >= 4) putBe32(dol, textAt + (textSize & ~std::size_t(3)) - 4, 0x4E800020);  // blr
    // Mixing in i >> 8 makes successive 256-byte stretches differ, so data read from the wrong
    // page shows up.
    for (std::size_t i = 0; i < dataSize; i++) dol[dataAt + i] = std::uint8_t(0xA5 ^ i ^ (i >> 8));
    return dol;
}

// Each resource starts at a multiple of 32 in the data file. Two of 10 and 5 bytes get offsets 0
// and 32, and the data ends at 37 without padding. The fourth field of an index line is the
// resource's position in the list.
void addLevelPack(IsoSpec& spec, const std::string& name, const std::vector<LevelResource>& resources) {
    std::string index = "level pack " + name + "\n";
    Bytes data;
    for (std::size_t i = 0; i < resources.size(); i++) {
        const std::uint64_t at = alignUp(data.size(), 32);
        data.resize(at, 0);
        data.insert(data.end(), resources[i].bytes.begin(), resources[i].bytes.end());
        // Names must be short enough for the whole line, with its newline, to fit here; snprintf
        // cuts off what does not.
        char line[160];
        std::snprintf(line, sizeof line, "%s %llu %llu %zu 0\n", resources[i].name.c_str(), (unsigned long long)at,
                      (unsigned long long)resources[i].bytes.size(), i);
        index += line;
    }
    spec.files.push_back({"Anvis2/lvlPack" + name + ".dir", Bytes(index.begin(), index.end())});
    spec.files.push_back({"Anvis2/lvlPack" + name + ".dat", std::move(data)});
}

// The parts are placed in disc order: header, second header block, DOL, file-system table, files,
// junk. The table's size is worked out before the files are placed, since they start behind it,
// but its bytes are written last, since they hold the files' offsets.
Iso makeIso(const IsoSpec& spec) {
    Iso iso;
    Bytes& disc = iso.bytes;
    disc.assign(0x440, 0);
    std::memcpy(disc.data(), spec.gameId.data(), std::min<std::size_t>(spec.gameId.size(), 6));
    disc[7] = spec.revision;
    putBe32(disc, 0x1C, 0xC2339F3D);
    // The cap ends the title at 0x400 at the latest, below the fields written at 0x420 and up.
    std::memcpy(disc.data() + 0x20, spec.title.data(), std::min<std::size_t>(spec.title.size(), 0x3E0));

    Bytes header2 = spec.header2;
    if (header2.empty())
        for (std::size_t i = 0; i < 0x2000; i++) header2.push_back(std::uint8_t(0x3C + i * 7));
    // A longer block is cut and a shorter one is padded, so that the DOL can start at 0x2440.
    header2.resize(0x2000, 0);
    place(disc, 0x440, header2);

    const Bytes dol = spec.dol.empty() ? minimalDol(0x400, 0x200) : spec.dol;
    iso.dolOffset = 0x2440;
    place(disc, iso.dolOffset, dol);

    Node root;
    for (std::size_t i = 0; i < spec.files.size(); i++) addPath(root, spec.files[i].path, int(i));
    std::vector<FstEntry> entries{{true, 0, 0, 0, -1}};
    std::string names;
    flatten(root, 0, entries, names);
    // The root's end index is the total number of entries.
    entries[0].word2 = std::uint32_t(entries.size());

    iso.fstOffset = std::uint32_t(alignUp(iso.dolOffset + dol.size(), 32));
    // Entries have a fixed size of 12 bytes and the names are known, so the size does not depend
    // on where the files go.
    iso.fstSize = std::uint32_t(entries.size() * 12 + names.size());
    std::uint64_t cursor = iso.fstOffset + iso.fstSize;
    std::vector<std::uint64_t> offsets(spec.files.size());
    for (std::size_t i = 0; i < spec.files.size(); i++) {
        offsets[i] = alignUp(cursor, spec.fileAlign);
        // Offsets and sizes are 32-bit in the table.
        if (offsets[i] + spec.files[i].bytes.size() > 0xFFFFFFFF) misuse("disc too large");
        place(disc, offsets[i], spec.files[i].bytes);
        iso.files.push_back({spec.files[i].path, offsets[i], spec.files[i].bytes.size()});
        cursor = offsets[i] + spec.files[i].bytes.size();
    }
    Bytes fst(iso.fstSize, 0);
    for (std::size_t i = 0; i < entries.size(); i++) {
        const FstEntry& e = entries[i];
        // The top byte marks a directory and the low 24 bits hold the name's offset in the string
        // table.
        putBe32(fst, i * 12, (e.dir ? 0x01000000u : 0u) | e.nameOffset);
        // For a file, the parent index left by flatten gives way to the disc offset.
        putBe32(fst, i * 12 + 4, e.file >= 0 ? std::uint32_t(offsets[std::size_t(e.file)]) : e.word1);
        putBe32(fst, i * 12 + 8, e.file >= 0 ? std::uint32_t(spec.files[std::size_t(e.file)].bytes.size()) : e.word2);
    }
    std::memcpy(fst.data() + entries.size() * 12, names.data(), names.size());
    place(disc, iso.fstOffset, fst);
    putBe32(disc, 0x420, iso.dolOffset);
    putBe32(disc, 0x424, iso.fstOffset);
    putBe32(disc, 0x428, iso.fstSize);
    putBe32(disc, 0x42C, iso.fstSize);

    for (const JunkVector& v : spec.junk) {
        // Tries the vector's position in the block holding the cursor, then in the next block.
        // With the cursor at 0x9000 and position 0x400, 0x8400 is already taken, so the junk goes
        // to 0x10400.
        std::uint64_t at = cursor / 0x8000 * 0x8000 + v.position;
        if (at < cursor) at += 0x8000;
        place(disc, at, v.bytes);
        iso.junk.push_back({at, v.bytes.size(), v.seed});
        cursor = at + v.bytes.size();
    }
    if (disc.size() < spec.minSize) disc.resize(spec.minSize, 0);
    return iso;
}

// After a 0x8000-byte header with one flag per block come the blocks that are present, back to
// back. The present block with n others before it therefore starts at 0x8000 + n * bs.
Bytes makeCiso(const Bytes& iso, const CisoOptions& options) {
    const std::uint64_t bs = options.blockSize;
    const std::uint64_t blocks = (iso.size() + bs - 1) / bs;
    // The first 8 header bytes hold the magic and the block size, which leaves 0x8000 - 8 flags.
    if (blocks > 0x8000 - 8) misuse("too many blocks for a CISO map");
    Bytes out(0x8000, 0);
    std::memcpy(out.data(), "CISO", 4);
    // Least significant byte first, so putBe32 does not fit here.
    for (int i = 0; i < 4; i++) out[4 + std::size_t(i)] = std::uint8_t(bs >> (8 * i));
    std::size_t absent = 0;
    for (std::uint64_t b = 0; b < blocks; b++) {
        const auto begin = iso.begin() + std::ptrdiff_t(b * bs);
        const auto end = iso.begin() + std::ptrdiff_t(std::min<std::uint64_t>(iso.size(), (b + 1) * bs));
        if (std::all_of(begin, end, [](std::uint8_t c) { return c == 0; })) {
            // The counter moves on absent blocks only: with flags {0, 2} they get 0, 2, 0 and so
            // on. The list must not be empty.
            out[8 + b] = options.absentFlags[absent++ % options.absentFlags.size()];
            continue;
        }
        out[8 + b] = 1;
        const std::size_t at = out.size();
        out.insert(out.end(), begin, end);
        // Pads a short last block, so that stored blocks all have the full size.
        out.resize(at + bs, 0);
    }
    out.resize(out.size() - std::min<std::uint64_t>(options.cutTail, out.size()));
    return out;
}

// Takes the layout as given and does not check that its counts, sizes and groups agree. Offsets
// are appended to groupOffsets without clearing it first.
Bytes writeWia(const WiaLayout& layout, std::vector<std::uint64_t>* groupOffsets) {
    // Space for all the fields is kept even when the layout states a smaller struct size; the
    // header still records the stated one.
    const std::size_t structBytes = std::max<std::size_t>(layout.discStructSize, 0xDC);
    Bytes out(0x48 + structBytes, 0);
    std::memcpy(out.data(), layout.rvz ? "RVZ\x01" : "WIA\x01", 4);
    putBe32(out, 0x04, 0x01000000);
    putBe32(out, 0x08, 0x00030000);
    putBe32(out, 0x0C, layout.discStructSize);
    putBe64(out, 0x24, layout.discSize);
    const std::size_t ds = kWiaDiscStruct;
    putBe32(out, ds + 0x00, layout.discType);
    putBe32(out, ds + 0x04, layout.compression);
    putBe32(out, ds + 0x08, 3);
    putBe32(out, ds + 0x0C, layout.chunkSize);
    std::memcpy(out.data() + ds + 0x10, layout.discHead.data(), 0x80);
    putBe32(out, ds + 0x90, layout.partitions);

    Bytes rawTable;
    for (const WiaRaw& r : layout.raw) {
        const std::size_t at = rawTable.size();
        putBe64(rawTable, at, r.offset);
        putBe64(rawTable, at + 8, r.size);
        putBe32(rawTable, at + 16, r.firstGroup);
        putBe32(rawTable, at + 20, r.groups);
    }
    // RVZ entries have a third word, the packed size.
    const std::size_t entrySize = layout.rvz ? 12 : 8;
    const std::uint64_t rawAt = alignUp(out.size(), 4);
    const bool zstdTables = layout.compression == 5;
    const Bytes rawStored = zstdTables ? zstdFrame(rawTable.data(), rawTable.size(), 3) : rawTable;
    const std::uint64_t groupTableAt = alignUp(rawAt + rawStored.size(), 4);
    const std::uint64_t groupTableSize = layout.groups.size() * entrySize;
    // The group table's stored size is known only after compression, so group data starts after a bound.
    std::uint64_t dataAt = alignUp(groupTableAt + (zstdTables ? ZSTD_compressBound(groupTableSize) : groupTableSize), 4);

    Bytes groupTable(groupTableSize, 0);
    Bytes data;
    for (std::size_t i = 0; i < layout.groups.size(); i++) {
        const WiaGroup& g = layout.groups[i];
        const std::uint64_t at = dataAt + data.size();
        if (groupOffsets) groupOffsets->push_back(at);
        data.insert(data.end(), g.stored.begin(), g.stored.end());
        data.resize(alignUp(data.size(), 4), 0);
        // Exact, because dataAt and the padded data size are both multiples of 4. A group with
        // nothing stored shares its offset with the next one.
        putBe32(groupTable, i * entrySize, std::uint32_t(at / 4));
        // The top bit says that an RVZ group is compressed. WIA has no such bit, so its g.zstd is
        // not recorded.
        putBe32(groupTable, i * entrySize + 4, std::uint32_t(g.stored.size()) | (layout.rvz && g.zstd ? 0x80000000u : 0));
        if (layout.rvz) putBe32(groupTable, i * entrySize + 8, g.packedSize);
    }
    const Bytes groupStored = zstdTables ? zstdFrame(groupTable.data(), groupTable.size(), 3) : groupTable;

    putBe32(out, ds + 0xB4, std::uint32_t(layout.raw.size()));
    putBe64(out, ds + 0xB8, rawAt);
    putBe32(out, ds + 0xC0, std::uint32_t(rawStored.size()));
    putBe32(out, ds + 0xC4, std::uint32_t(layout.groups.size()));
    putBe64(out, ds + 0xC8, groupTableAt);
    putBe32(out, ds + 0xD0, std::uint32_t(groupStored.size()));
    out.resize(rawAt, 0);
    out.insert(out.end(), rawStored.begin(), rawStored.end());
    out.resize(groupTableAt, 0);
    out.insert(out.end(), groupStored.begin(), groupStored.end());
    // Only ever pads: the stored group table cannot be larger than the bound used for dataAt.
    out.resize(dataAt, 0);
    out.insert(out.end(), data.begin(), data.end());
    putBe64(out, 0x2C, out.size());
    return out;
}

// Turns each range into a raw entry and its groups. Without ranges of its own the image must be at
// least 0x80 bytes long, or the default size would wrap.
WiaLayout wiaLayout(const Bytes& iso, const WiaOptions& options) {
    WiaLayout layout;
    layout.rvz = options.rvz;
    layout.compression = options.compression;
    layout.chunkSize = options.chunkSize;
    layout.discSize = iso.size();
    std::copy(iso.begin(), iso.begin() + std::ptrdiff_t(std::min<std::size_t>(iso.size(), 0x80)), layout.discHead.begin());
    auto ranges = options.ranges;
    if (ranges.empty()) ranges.push_back({0x80, iso.size() - 0x80});
    const std::uint64_t cs = options.chunkSize;
    for (const auto& [offset, size] : ranges) {
        // Groups are counted from the start of the 32 KiB block, while the raw entry keeps the
        // exact offset. The default range at 0x80 thus has its first group at disc offset 0.
        const std::uint64_t start = offset / 0x8000 * 0x8000;
        const std::uint64_t end = offset + size;
        // Rounds up: an end of 0x50000 with 0x20000-byte chunks gives three groups, the last
        // 0x10000 bytes long.
        const std::uint32_t count = std::uint32_t((end - start + cs - 1) / cs);
        // Must come before the loop, since the current number of groups is the index of this
        // entry's first one.
        layout.raw.push_back({offset, size, std::uint32_t(layout.groups.size()), count});
        for (std::uint32_t c = 0; c < count; c++) {
            const std::uint64_t groupStart = start + c * cs;
            const std::uint64_t length = std::min(cs, end - groupStart);
            Bytes bytes(length, 0);
            // What a range covers past the end of the image stays zero.
            if (groupStart < iso.size())
                std::copy(iso.begin() + std::ptrdiff_t(groupStart),
                          iso.begin() + std::ptrdiff_t(std::min<std::uint64_t>(iso.size(), groupStart + length)),
                          bytes.begin());
            WiaGroup g;
            Bytes packed;
            // Tried before the test for zeros, so with packAll a group of zeros is packed instead
            // of left empty. The packed size is taken before compression.
            if (options.rvz && packGroup(bytes, groupStart, options, packed)) {
                g.packedSize = std::uint32_t(packed.size());
                bytes = std::move(packed);
            } else if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) {
                layout.groups.push_back(g);  // stored size 0: the group reads as zeros
                continue;
            }
            if (options.compression == 5) {
                Bytes frame = zstdFrame(bytes.data(), bytes.size(), options.level);
                // RVZ keeps a group that does not shrink as it is; WIA compresses every group.
                g.zstd = !options.rvz || frame.size() < bytes.size();
                g.stored = g.zstd ? std::move(frame) : std::move(bytes);
            } else {
                g.stored = std::move(bytes);
            }
            layout.groups.push_back(std::move(g));
        }
    }
    return layout;
}

bool writeProgramIso(const std::string& dolPath, const std::string& isoPath, std::string& error) {
    IsoSpec spec;
    if (!readFile(dolPath, spec.dol, error)) return false;
    // Pads small programs to 1 MiB; a larger image keeps its size.
    spec.minSize = 1 << 20;
    return writeFile(isoPath, makeIso(spec).bytes, error);
}

}  // namespace testsupport
