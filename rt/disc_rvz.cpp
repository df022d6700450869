#include "rt/disc_image_internal.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

namespace disc {

class Rvz final : public Image {
public:
    static constexpr uint32_t kHeadSize = 0x48;
    static constexpr uint32_t kDiscStructMin = 213;
    static constexpr uint32_t kDiscStructUsed = 0xDC;
    static constexpr uint32_t kNone = 0;
    static constexpr uint32_t kZstd = 5;
    static constexpr size_t kCachedGroups = 48;
    // Fixed bounds on sizes a damaged file could make huge: real groups are a few MiB and tables a few MiB.
    static constexpr uint32_t kMaxChunkSize = 8u << 20;
    static constexpr uint32_t kMaxGroupBytes = 16u << 20;
    static constexpr uint64_t kMaxTableBytes = 32u << 20;
    // Junk is seeded per 32 KiB of disc: a run's position counts from the last such boundary.
    static constexpr uint64_t kJunkBlock = 0x8000;

    struct RawEntry {
        uint64_t offset;
        uint64_t size;
        uint32_t firstGroup;
        uint32_t groups;
    };
    struct GroupEntry {
        uint32_t offsetDiv4;
        uint32_t sizeWord;
        uint32_t packedSize;
    };

    static std::unique_ptr<Image> open(File file, std::string& err);

    Rvz() : dctx(ZSTD_createDCtx()) {}
    ~Rvz() override { ZSTD_freeDCtx(dctx); }
    Rvz(const Rvz&) = delete;
    Rvz& operator=(const Rvz&) = delete;

    bool read(uint64_t offset, void* dst, uint32_t len) override;
    uint64_t size() const override { return discSize; }
    const char* kind() const override { return rvz ? "RVZ" : "WIA"; }

    bool table(uint64_t fileOffset, uint32_t stored, uint64_t expected, std::vector<uint8_t>& out);
    static void fail(std::string& err, const char* message) { err = message; }

private:
    const std::vector<uint8_t>* group(uint64_t index, uint64_t length, uint64_t posInRange);
    bool decode(const GroupEntry& entry, uint64_t length, uint64_t posInRange, std::vector<uint8_t>& out);
    void unpack(const uint8_t* in, size_t n, uint64_t length, uint64_t posInRange, std::vector<uint8_t>& out);

    File file;
    bool rvz = false;
    uint32_t compression = kNone;
    uint32_t chunkSize = 0;
    uint64_t discSize = 0;
    uint8_t discHead[0x80] = {};
    std::vector<RawEntry> raw;
    std::vector<GroupEntry> groups;
    std::unordered_map<uint32_t, std::vector<uint8_t>> cache;
    std::deque<uint32_t> cacheOrder;
    // Reused between group decodes so a sequential read does not allocate per group.
    ZSTD_DCtx* dctx;
    std::vector<uint8_t> stored;
    std::vector<uint8_t> unpacked;
};

std::unique_ptr<Image> Rvz::open(File file, std::string& err) {
    uint8_t head[kHeadSize];
    if (!file.readFull(0, head, sizeof head)) {
        fail(err, "short file");
        return nullptr;
    }
    const bool isRvz = memcmp(head, "RVZ\x01", 4) == 0;
    if (!isRvz && memcmp(head, "WIA\x01", 4) != 0) {
        fail(err, "not an RVZ/WIA file");
        return nullptr;
    }
    const uint32_t structSize = be32(head + 0x0C);
    // Only the fields up to 0xDC are used; a longer struct must still be in the file whole.
    uint8_t ds[kDiscStructUsed] = {};
    if (structSize < kDiscStructMin || !file.readFull(kHeadSize, ds, std::min(structSize, kDiscStructUsed))) {
        fail(err, "bad disc struct");
        return nullptr;
    }
    uint8_t lastByte;
    if (structSize > kDiscStructUsed && !file.readFull(uint64_t(kHeadSize) + structSize - 1, &lastByte, 1)) {
        fail(err, "bad disc struct");
        return nullptr;
    }
    auto image = std::make_unique<Rvz>();
    image->file = std::move(file);
    image->rvz = isRvz;
    image->discSize = be64(head + 0x24);
    image->compression = be32(ds + 0x04);
    image->chunkSize = be32(ds + 0x0C);
    memcpy(image->discHead, ds + 0x10, sizeof image->discHead);
    if (be32(ds + 0x00) != 1 || be32(ds + 0x90) != 0) {
        fail(err, "only GameCube discs are supported");
        return nullptr;
    }
    if (image->compression != kNone && image->compression != kZstd) {
        fail(err, "unsupported compression (zstd or none only)");
        return nullptr;
    }
    if (image->chunkSize == 0 || image->chunkSize > kMaxChunkSize) {
        fail(err, "bad chunk size");
        return nullptr;
    }

    const uint32_t rawCount = be32(ds + 0xB4);
    const uint32_t groupCount = be32(ds + 0xC4);
    const uint64_t groupEntrySize = isRvz ? 12 : 8;
    std::vector<uint8_t> rawTable, groupTable;
    if (!image->table(be64(ds + 0xB8), be32(ds + 0xC0), uint64_t(rawCount) * 24, rawTable) ||
        !image->table(be64(ds + 0xC8), be32(ds + 0xD0), groupCount * groupEntrySize, groupTable)) {
        fail(err, "cannot read the tables");
        return nullptr;
    }
    image->raw.resize(rawCount);
    for (uint32_t i = 0; i < rawCount; i++) {
        const uint8_t* p = rawTable.data() + 24 * size_t(i);
        image->raw[i] = {be64(p), be64(p + 8), be32(p + 16), be32(p + 20)};
    }
    image->groups.resize(groupCount);
    for (uint32_t i = 0; i < groupCount; i++) {
        const uint8_t* p = groupTable.data() + groupEntrySize * i;
        image->groups[i] = {be32(p), be32(p + 4), isRvz ? be32(p + 8) : 0};
    }
    return image;
}

bool Rvz::table(uint64_t fileOffset, uint32_t storedSize, uint64_t expected, std::vector<uint8_t>& out) {
    if (expected > kMaxTableBytes) return false;
    if (compression == kZstd) {
        // A frame of a bounded table is never much larger than the table.
        if (storedSize > ZSTD_compressBound(size_t(expected))) return false;
        std::vector<uint8_t> frame(storedSize);
        if (!file.readFull(fileOffset, frame.data(), frame.size())) return false;
        out.assign(size_t(expected), 0);
        const size_t n = dctx ? ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size()) : 0;
        return !ZSTD_isError(n) && n == expected;
    }
    // The stored bytes must all be in the file; only the first `expected` of them are used.
    if (storedSize < expected) return false;
    uint8_t lastByte;
    if (storedSize > expected && !file.readFull(fileOffset + storedSize - 1, &lastByte, 1)) return false;
    out.assign(size_t(expected), 0);
    return file.readFull(fileOffset, out.data(), out.size());
}

void Rvz::unpack(const uint8_t* in, size_t n, uint64_t length, uint64_t posInRange, std::vector<uint8_t>& out) {
    out.clear();
    size_t i = 0;
    while (n - i >= 4 && out.size() < length) {
        const uint32_t word = be32(in + i);
        i += 4;
        const size_t room = size_t(length - out.size());
        if (!(word & 0x80000000)) {
            const size_t count = std::min<size_t>(word, n - i);
            out.insert(out.end(), in + i, in + i + std::min(count, room));
            i += count;
            continue;
        }
        if (n - i < 68) break;
        uint32_t seed[17];
        for (int k = 0; k < 17; k++) seed[k] = be32(in + i + 4 * k);
        i += 68;
        // Output past the group's length is cut anyway, so it is never generated.
        const size_t count = std::min<size_t>(word & 0x7FFFFFFF, room);
        const size_t at = out.size();
        out.resize(at + count);
        junkFill(seed, (posInRange + at) % kJunkBlock, out.data() + at, count);
    }
    out.resize(size_t(length), 0);
}

bool Rvz::decode(const GroupEntry& entry, uint64_t length, uint64_t posInRange, std::vector<uint8_t>& out) {
    const uint32_t storedSize = entry.sizeWord & 0x7FFFFFFF;
    const bool compressed = rvz ? (entry.sizeWord & 0x80000000) != 0 : compression == kZstd;
    if (storedSize == 0) {
        out.assign(size_t(length), 0);
        return true;
    }
    if (storedSize > kMaxGroupBytes || entry.packedSize > kMaxGroupBytes) return false;
    const bool packed = rvz && entry.packedSize != 0;
    // Data that is used as it is goes straight into the group; packed data is unpacked from a scratch buffer.
    std::vector<uint8_t>& data = packed ? unpacked : out;
    stored.resize(storedSize);
    if (!file.readFull(uint64_t(entry.offsetDiv4) * 4, stored.data(), storedSize)) return false;
    size_t available = storedSize;
    if (compressed) {
        data.resize(size_t(std::max<uint64_t>(length, entry.packedSize)) + 64);
        if (!dctx) return false;
        available = ZSTD_decompressDCtx(dctx, data.data(), data.size(), stored.data(), storedSize);
        if (ZSTD_isError(available)) return false;
    } else {
        data.swap(stored);
    }
    if (packed) {
        unpack(data.data(), available, length, posInRange, out);
        return true;
    }
    out.resize(std::min<size_t>(available, size_t(length)));
    out.resize(size_t(length), 0);
    return true;
}

const std::vector<uint8_t>* Rvz::group(uint64_t index, uint64_t length, uint64_t posInRange) {
    if (index >= groups.size()) return nullptr;
    if (auto it = cache.find(uint32_t(index)); it != cache.end()) {
        if (it->second.size() == length) return &it->second;
        // Only a damaged table makes two ranges share a group with different lengths: decode for this one.
        if (decode(groups[index], length, posInRange, it->second)) return &it->second;
        cache.erase(it);
        cacheOrder.erase(std::find(cacheOrder.begin(), cacheOrder.end(), uint32_t(index)));
        return nullptr;
    }
    std::vector<uint8_t> data;
    if (cache.size() >= kCachedGroups) {
        auto oldest = cache.find(cacheOrder.front());
        data = std::move(oldest->second);
        cache.erase(oldest);
        cacheOrder.pop_front();
    }
    if (!decode(groups[index], length, posInRange, data)) return nullptr;
    cacheOrder.push_back(uint32_t(index));
    return &(cache[uint32_t(index)] = std::move(data));
}

bool Rvz::read(uint64_t offset, void* dst, uint32_t len) {
    // A range that wraps past the end of the offset space is no range: without this the zero fill below would
    // stop making progress at the last offset.
    if (offset + len < offset) return false;
    auto* out = static_cast<uint8_t*>(dst);
    uint64_t left = len;
    if (offset < sizeof discHead && left > 0) {
        const uint64_t n = std::min<uint64_t>(sizeof discHead - offset, left);
        memcpy(out, discHead + offset, size_t(n));
        out += n;
        offset += n;
        left -= n;
    }
    while (left > 0) {
        const RawEntry* entry = nullptr;
        uint64_t start = 0, end = 0;
        uint64_t nextStart = UINT64_MAX;
        for (const RawEntry& e : raw) {
            start = e.offset & ~(kJunkBlock - 1);
            end = e.offset + e.size;
            if (offset >= start && offset < end) {
                entry = &e;
                break;
            }
            if (start > offset && end > start) nextStart = std::min(nextStart, start);
        }
        if (!entry) {
            // Bytes no range covers are zeros, up to where the next range begins.
            const uint64_t n = std::min(nextStart - offset, left);
            memset(out, 0, size_t(n));
            out += n;
            offset += n;
            left -= n;
            continue;
        }
        const uint64_t chunk = (offset - start) / chunkSize;
        const uint64_t groupStart = start + chunk * chunkSize;
        const uint64_t length = std::min<uint64_t>(chunkSize, end - groupStart);
        const std::vector<uint8_t>* data = group(chunk + entry->firstGroup, length, groupStart - start);
        if (!data) return false;
        const uint64_t pos = offset - groupStart;
        const uint64_t n = std::min(length - pos, left);
        memcpy(out, data->data() + pos, size_t(n));
        out += n;
        offset += n;
        left -= n;
    }
    return true;
}

std::unique_ptr<Image> openRvz(File file, std::string& err) { return Rvz::open(std::move(file), err); }

}  // namespace disc
