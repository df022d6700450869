#include "rt/hw/card.h"

#include "rt/atomic_file.h"
#include "rt/boot.h"
#include "rt/hw/card_format.h"
#include "rt/hw/hw.h"
#include "rt/log.h"
#include "rt/user_dir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace rt {

namespace {

MemCard s_cards[2];
std::recursive_timed_mutex s_cardMu;
bool s_cannotWriteLogged = false;

constexpr uint32_t kMbitBytes = 131072;

// The card sizes the console knows, by file size; 0 for any other size.
uint32_t mbitForSize(long long bytes) {
    for (uint32_t mbit = 4; mbit <= 128; mbit *= 2) {
        if (bytes == (long long)mbit * kMbitBytes) return mbit;
    }
    return 0;
}

uint32_t fileBlocks(const MemCard& c) { return uint32_t(c.image.size() / card::kBlockSize) - card::kSystemBlocks; }

uint64_t formatTimeNow() {
    const long long now = std::max<long long>(time(nullptr), 946684800);
    return uint64_t(now - 946684800) * 40500000ull;
}

// The whole image into a new file beside the old one that then replaces it: a crash leaves the old file or the
// new one, never a part of either.
bool replaceWhole(const std::string& path, const std::vector<uint8_t>& image) {
    return writeFileAtomic(path, image.data(), image.size(), 0644);
}

void closeFile(MemCard& c) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
}

void clearDirty(MemCard& c) {
    c.dirtyLo = 0xFFFFFFFF;
    c.dirtyHi = 0;
    c.dirtyOrder.clear();
}

// Slot A as it is before a card is found: absent, the protocol at rest.
void resetSlot(MemCard& c, const std::string& path) {
    closeFile(c);
    c = MemCard{};
    c.path = path;
}

// Reads an existing file into the image; false with errno set when it cannot be read at all.
bool loadFile(MemCard& c, bool& exists, long long& bytes) {
    exists = false;
    const int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR;
    exists = true;
    struct stat st{};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return false;
    }
    bytes = st.st_size;
    c.sizeMbit = mbitForSize(bytes);
    if (!c.sizeMbit) {
        logf("card", "slot %c: %s has %lld bytes, no memory card size: read as a 4 Mbit (59-block) card", 'A',
             c.path.c_str(), bytes);
        c.sizeMbit = 4;
    }
    c.image.assign(size_t(c.sizeMbit) * kMbitBytes, 0xFF);
    size_t got = 0;
    while (got < c.image.size()) {
        const ssize_t k = pread(fd, c.image.data() + got, c.image.size() - got, off_t(got));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += size_t(k);
    }
    close(fd);
    return true;
}

}  // namespace

MemCard& cardSlot(int slot) { return s_cards[slot & 1]; }

std::recursive_timed_mutex& cardMutex() { return s_cardMu; }

std::string cardImagePath(int slot) {
    if (slot != 0) return {};
    if (const char* a = getenv("CVN_CARD_A"); a && *a) return a;
    const std::string name = "saves/" + currentGameId() + "_A.raw";
    const std::string user = mods::userDir();
    if (mods::dataDirGiven()) return user + name;
    if (access(name.c_str(), R_OK) == 0) return name;
    return user + name;
}

void cardInit() {
    if (envFlag("CVN_NO_CARD")) return;
    std::lock_guard lock(s_cardMu);
    MemCard& c = s_cards[0];
    resetSlot(c, cardImagePath(0));
    if (c.path.empty()) return;
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(c.path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);

    bool exists = false;
    long long bytes = 0;
    if (!loadFile(c, exists, bytes)) {
        // Anything but a missing file is left alone: creating a card would overwrite what is there.
        logf("card", "slot %c: cannot read %s; no card", 'A', c.path.c_str());
        return;
    }
    if (!exists) {
        c.sizeMbit = 4;
        c.image.assign(size_t(c.sizeMbit) * kMbitBytes, 0xFF);
        card::format(c.image, formatTimeNow());
        if (!replaceWhole(c.path, c.image)) {
            logf("card", "slot %c: cannot create %s; no card", 'A', c.path.c_str());
            c.image.clear();
            return;
        }
        logf("card", "slot %c: new card %s (formatted, %u blocks)", 'A', c.path.c_str(), fileBlocks(c));
    } else if (card::isFormatted(c.image) ||
               std::any_of(c.image.begin(), c.image.end(), [](uint8_t b) { return b != 0xFF; })) {
        logf("card", "slot %c: %s (%u Mbit, %u blocks)", 'A', c.path.c_str(), c.sizeMbit, fileBlocks(c));
        std::string message;
        if (card::repair(c.image, message)) {
            logf("card", "slot %c: %s: %s", 'A', c.path.c_str(), message.c_str());
            cardMarkDirty(c, card::kBlockSize, card::kMinImage);
        } else if (card::isFormatted(c.image) && (!card::currentDirectory(c.image) || !card::currentAllocation(c.image))) {
            logf("card", "slot %c: %s: the card's directory is damaged; it is left as it is", 'A', c.path.c_str());
        }
    } else {
        card::format(c.image, formatTimeNow());
        // A file of another size keeps its bytes past the card: only the card's part is written, in place.
        if (!mbitForSize(bytes) || !replaceWhole(c.path, c.image)) cardMarkDirty(c, 0, uint32_t(c.image.size()));
        logf("card", "slot %c: %s was blank: formatted (%u blocks)", 'A', c.path.c_str(), fileBlocks(c));
    }
    c.present = true;
    c.fd = open(c.path.c_str(), O_RDWR | O_CLOEXEC);
    cardFlush(c);
}

void cardMarkDirty(MemCard& c, uint32_t lo, uint32_t hi) {
    hi = std::min<uint32_t>(hi, uint32_t(c.image.size()));
    if (lo >= hi) return;
    c.dirtyLo = std::min(c.dirtyLo, lo);
    c.dirtyHi = std::max(c.dirtyHi, hi);
    while (lo < hi) {
        const uint32_t block = lo / card::kBlockSize;
        const uint32_t end = std::min(hi, (block + 1) * card::kBlockSize);
        // Page writes come byte by byte: the block changed last is the common case.
        if (c.dirtyOrder.empty() || c.dirtyOrder.back().lo / card::kBlockSize != block) {
            CardSpan span{lo, end};
            auto same = std::find_if(c.dirtyOrder.begin(), c.dirtyOrder.end(),
                                     [block](const CardSpan& s) { return s.lo / card::kBlockSize == block; });
            if (same != c.dirtyOrder.end()) {
                span = {std::min(same->lo, lo), std::max(same->hi, end)};
                c.dirtyOrder.erase(same);
            }
            c.dirtyOrder.push_back(span);
        } else {
            CardSpan& s = c.dirtyOrder.back();
            s = {std::min(s.lo, lo), std::max(s.hi, end)};
        }
        lo = end;
    }
}

void cardFlush(MemCard& c) {
    if (c.dirtyLo >= c.dirtyHi || c.path.empty() || c.detached) return;
    std::unique_lock lock(s_cardMu, std::defer_lock);
    // At exit the game thread may be stuck inside a transfer: after a second the write-back goes ahead anyway.
    // (Tries in steps rather than a timed lock, whose clock-based wait ThreadSanitizer cannot follow.)
    for (int i = 0; i < 100 && !lock.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (c.fd < 0) c.fd = open(c.path.c_str(), O_RDWR | O_CLOEXEC);
    bool ok = c.fd >= 0;
    // The save synchronisation's write bracket belongs here once it exists.
    for (const CardSpan& s : c.dirtyOrder) {
        if (!ok) break;
        ok = writeAllAt(c.fd, c.image.data() + s.lo, s.hi - s.lo, off_t(s.lo));
    }
    if (ok) {
        clearDirty(c);
        return;
    }
    if (!s_cannotWriteLogged) {
        s_cannotWriteLogged = true;
        logf("card", "cannot write %s", c.path.c_str());
    }
}

void cardFlushNow() {
    for (MemCard& c : s_cards) {
        if (!c.present) continue;
        cardFlush(c);
        if (c.fd >= 0 && !c.detached) fdatasync(c.fd);
    }
}

bool cardCurrentImage(int slot, std::vector<uint8_t>& out) {
    MemCard& c = s_cards[slot & 1];
    if (!c.present) return false;
    cardFlush(c);
    std::lock_guard lock(s_cardMu);
    out = c.image;
    return true;
}

void cardDetach(int slot) {
    std::lock_guard lock(s_cardMu);
    MemCard& c = s_cards[slot & 1];
    c.detached = true;
    closeFile(c);
    clearDirty(c);
}

}  // namespace rt
