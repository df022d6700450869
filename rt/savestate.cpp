// Save states: the section stream, the slot files with their header checks, the service at the safepoint with the
// root-stack steps, the writer thread, the slot descriptions and the scripted steps of automated runs.
#include "rt/savestate.h"

#include "rt/atomic_file.h"
#include "rt/boot.h"
#include "rt/cpu.h"
#include "rt/events.h"
#include "rt/gfx/gx_bridge.h"
#include "rt/hw/audio_out.h"
#include "rt/hw/gx_fifo.h"
#include "rt/hw/hw.h"
#include "rt/hw/sonvek.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/threads.h"
#include "rt/user_dir.h"
#include "rt/menu/menu.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#define ZSTD_STATIC_LINKING_ONLY  // the block-by-block decompression into one contiguous buffer
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

namespace rt::state {

bool g_pending = false;

namespace {

static_assert(std::endian::native == std::endian::little, "slot headers and sections are stored little-endian");

// Version 6 follows the compressed stream with the tag; version 5 files have none and are refused.
constexpr uint32_t kVersion = 6;
constexpr uint32_t kUntaggedVersion = 5;
constexpr size_t kHeaderSize = 88;
// At least 48 MiB: MEM1 and its neighbours (32.5 MiB) and ARAM in the hardware section (16 MiB) already come to
// about 49 MiB, so a smaller buffer would be reallocated and copied in the middle of every save.
constexpr size_t kReserve = 0x4000000;
constexpr uint64_t kMaxPacked = 0x80000000;
// Far above a whole machine (about 49 MiB of memories plus fiber stacks); a larger length is a damaged header.
constexpr uint64_t kMaxStream = 256ull << 20;

struct Header {
    char magic[4];
    uint32_t version;
    char gameId[6];
    uint16_t zero;
    uint64_t layout[4];
    uint64_t tb;
    int64_t wallTime;
    uint64_t streamLen;
    uint64_t hash;
    uint64_t packedLen;
};
static_assert(sizeof(Header) == kHeaderSize);

// A state holds host pointers and fiber contexts, so only states this installation made may be loaded: each carries
// an HMAC-SHA-256 tag over its compressed stream and then its header, under a random key of this user's.
using Key = std::array<uint8_t, 32>;
using Tag = std::array<uint8_t, 32>;

class Mac {
public:
    explicit Mac(const Key& key) {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        ctx_ = mac ? EVP_MAC_CTX_new(mac) : nullptr;
        EVP_MAC_free(mac);  // the context holds its own reference
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        ok_ = ctx_ && EVP_MAC_init(ctx_, key.data(), key.size(), params) == 1;
    }
    ~Mac() { EVP_MAC_CTX_free(ctx_); }
    Mac(const Mac&) = delete;
    Mac& operator=(const Mac&) = delete;

    void update(const void* p, size_t n) {
        ok_ = ok_ && EVP_MAC_update(ctx_, static_cast<const unsigned char*>(p), n) == 1;
    }
    // False when the library failed at any step; the tag is then not to be trusted either way.
    bool final(Tag& tag) {
        size_t n = 0;
        ok_ = ok_ && EVP_MAC_final(ctx_, tag.data(), &n, tag.size()) == 1 && n == tag.size();
        return ok_;
    }

private:
    EVP_MAC_CTX* ctx_ = nullptr;
    bool ok_ = false;
};

bool tagOf(const Key& key, const uint8_t* packed, size_t n, const Header& h, Tag& tag) {
    Mac mac(key);
    mac.update(packed, n);
    mac.update(&h, sizeof h);
    return mac.final(tag);
}

int s_op = 0, s_slot = 0;
int s_doneSlot = 0, s_done = 0;
Writer s_writer;
uint64_t s_savedTb = 0;
uint64_t s_loadSavedTb = 0;
std::string s_error;
bool s_skipping = false;

// Asks for huge pages under a buffer of tens of MiB that is about to be written for the first time: it then faults
// in a few dozen steps instead of thousands. Only advice; without it the buffer works the same.
void preferHugePages(void* p, size_t n) {
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (uintptr_t(p) + page - 1) & ~(page - 1), to = (uintptr_t(p) + n) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// A byte buffer of its own mapping, not cleared first (everything in it is written before it is read), and given
// back to the system whole when it goes.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(size_t n) : n_(n) {
        if (!n) return;
        void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) fatal("out of memory for a save state of %zu bytes", n);
        p_ = static_cast<uint8_t*>(p);
        preferHugePages(p_, n);
    }
    Buffer(Buffer&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    Buffer& operator=(Buffer&& o) noexcept {
        Buffer gone(std::move(*this));
        p_ = std::exchange(o.p_, nullptr);
        n_ = std::exchange(o.n_, 0);
        return *this;
    }
    ~Buffer() {
        if (p_) munmap(p_, n_);
    }
    uint8_t* data() const { return p_; }
    size_t size() const { return n_; }

private:
    uint8_t* p_ = nullptr;
    size_t n_ = 0;
};

Buffer s_loadPayload;

// A helper thread of the saves, waited for at the next save or load, by finishWrites, and at the latest when the
// process exits normally. It runs detached and says itself when its work is done, so that an exit which skips the
// static destructors (a fatal error) leaves no finished thread behind unjoined.
class WriteThread {
public:
    template <class Work>
    void start(Work&& work) {
        join();
        m_busy.store(true, std::memory_order_relaxed);
        std::thread([this, work = std::forward<Work>(work)]() mutable {
            {
                Work own = std::move(work);  // its captures go before the work is reported done
                own();
            }
            m_busy.store(false, std::memory_order_release);
            m_busy.notify_all();
        }).detach();
    }
    bool busy() const { return m_busy.load(std::memory_order_acquire); }
    // After it, what the work wrote belongs to the caller.
    void join() {
        while (m_busy.load(std::memory_order_acquire)) m_busy.wait(true, std::memory_order_acquire);
    }
    ~WriteThread() { join(); }

private:
    std::atomic<bool> m_busy{false};
};
// A stream buffer whose pages are already backed, for the next save: made by prepare, handed back by each writer
// thread. Only the thread that owns it by then touches it (the game thread after the join). Declared before the
// threads, so that at exit they are joined before it goes.
std::vector<uint8_t> s_spare;
WriteThread s_writeThread;
// Makes the first save's stream buffer ahead of it (prepare); joined with the writer.
WriteThread s_warmThread;

// What the writer thread posts for the game thread: slot | kPostedOk when the file was written whole, 0 nothing.
constexpr int kPostedOk = 0x100;
std::atomic<int> s_posted{0};

const char* gameId() {
    const char* id = regionId();
    return id && *id ? id : "GKVE52";
}

bool automated() {
    static const bool yes = envFlag("CVN_BACKGROUND") || envFlag("CVN_HEADLESS") || getenv("CVN_INPUT") != nullptr;
    return yes;
}

const std::string& stateDir() {
    static const std::string dir = [] {
        std::string d;
        const char* env = getenv("CVN_STATE_DIR");
        if (env && *env) {
            d = env;
        } else if (automated()) {
            d = "build/test_cache/states";
        } else {
            d = mods::userDir() + "states";
        }
        // A folder that cannot be made shows up later as failed writes and missing slots.
        std::error_code ec;
        std::filesystem::create_directories(d, ec);
        return d;
    }();
    return dir;
}

// The key's file: in the user folder, or beside the slots when there is none.
std::string keyPath() {
    const std::string user = mods::userDir();
    return user.empty() ? stateDir() + "/savestate.key" : user + "savestate.key";
}

enum class KeyRead { Ok, Missing, Unusable };

KeyRead readKey(const std::string& path, Key& key) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? KeyRead::Missing : KeyRead::Unusable;
    struct stat st{};
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == off_t(key.size()) &&
                    pread(fd, key.data(), key.size(), 0) == ssize_t(key.size());
    close(fd);
    return ok ? KeyRead::Ok : KeyRead::Unusable;
}

bool randomBytes(uint8_t* p, size_t n) {
    while (n) {
        const ssize_t k = getrandom(p, n, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

Key s_key{};
bool s_keyHave = false, s_keyTold = false;

// This user's key, made on first use and readable by this user alone; null (logged once) when none can be had.
// Called by the game thread, the warm-up thread and the writer thread, never by two at once: each save and load
// joins the other two first.
const Key* stateKey(bool make = true) {
    if (s_keyHave) return &s_key;
    const std::string path = keyPath();
    KeyRead got = readKey(path, s_key);
    if (got == KeyRead::Missing && !make) return nullptr;
    if (got == KeyRead::Missing) {
        Key fresh{};
        AtomicFile f(path, 0600);
        if (randomBytes(fresh.data(), fresh.size()) && f.isOpen() && writeAll(f.fd(), fresh.data(), fresh.size()) &&
            f.commitNew()) {
            s_key = fresh;
            got = KeyRead::Ok;
            logf("state", "made the save-state key %s", path.c_str());
        } else if (errno == EEXIST) {
            got = readKey(path, s_key);  // another run made it meanwhile
        }
    }
    s_keyHave = got == KeyRead::Ok;
    if (!s_keyHave && !s_keyTold) {
        s_keyTold = true;
        if (got == KeyRead::Missing) {
            logf("state", "cannot make the save-state key %s: states can be neither saved nor loaded", path.c_str());
        } else {
            logf("state", "the save-state key %s is not a file of 32 bytes: states can be neither saved nor loaded "
                          "until it is removed", path.c_str());
        }
    }
    return s_keyHave ? &s_key : nullptr;
}

// A save may be taken when the key is there or can still be made: making it syncs the disk, so the writer thread
// does that, not the game's pause.
bool keyUsableForSave() {
    if (s_keyHave) return true;
    Key probe{};
    return readKey(keyPath(), probe) == KeyRead::Missing || stateKey(false);
}

void toastf(const char* fmt, int slot) {
    char message[96];
    snprintf(message, sizeof message, fmt, slot);
    gfx::toast(message);
}

// The writer thread's outcome reaches the player only once the file is really there.
void showPosted() {
    const int posted = s_posted.exchange(0, std::memory_order_acquire);
    if (!posted) return;
    const int slot = posted & 0xFF;
    toastf(posted & kPostedOk ? "STATE %d SAVED" : "STATE %d COULD NOT BE SAVED", slot);
}

void joinWriter() {
    s_warmThread.join();
    s_writeThread.join();
    showPosted();
}

// A buffer of kReserve bytes, empty, with every page written once: the system backs (and zeroes) them here rather
// than in the middle of a save, where the first touch of 64 MiB costs tens of milliseconds or more.
std::vector<uint8_t> backedBuffer() {
    std::vector<uint8_t> b;
    b.reserve(kReserve);
    preferHugePages(b.data(), b.capacity());
    b.resize(kReserve);
    b.clear();
    return b;
}

// Compressors on zstd's own workers: a handful, so that the game thread, which runs on meanwhile, keeps a core.
int compressWorkers() {
    const unsigned cores = std::thread::hardware_concurrency();
    return int(std::clamp(cores / 2, 1u, 4u));
}

// Compresses the stream as one frame straight into the open file after its header's place; the compressed length,
// or 0 after a failure that has been logged.
uint64_t compressInto(int slot, int fd, const std::vector<uint8_t>& stream, const std::string& path, Mac& mac) {
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) {
        logf("state", "slot %d: compression failed (%s)", slot, "out of memory");
        return 0;
    }
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
    // A library built without threads refuses workers and compresses on this thread: the frame is the same kind.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, compressWorkers());
    ZSTD_CCtx_setPledgedSrcSize(cctx.get(), stream.size());
    std::vector<uint8_t> chunk(size_t(1) << 20);
    ZSTD_inBuffer in{stream.data(), stream.size(), 0};
    uint64_t packed = 0;
    for (;;) {
        ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
        const size_t left = ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end);
        if (ZSTD_isError(left)) {
            logf("state", "slot %d: compression failed (%s)", slot, ZSTD_getErrorName(left));
            return 0;
        }
        if (!writeAll(fd, chunk.data(), out.pos)) {
            logf("state", "slot %d: cannot write %s", slot, path.c_str());
            return 0;
        }
        mac.update(chunk.data(), out.pos);
        packed += out.pos;
        if (left == 0) return packed;
    }
}

// Hashes, compresses, tags and writes the slot file through a temporary file that replaces the old one only when
// whole: the header, the compressed stream, then the tag.
bool writeSlot(int slot, Header header, const std::vector<uint8_t>& stream, const std::string& path,
               const Key& key) {
    const uint64_t t0 = tbNow();
    header.streamLen = stream.size();
    // One pass of the hash beside zstd's workers.
    std::thread hasher([&header, &stream] { header.hash = XXH3_64bits(stream.data(), stream.size()); });
    AtomicFile file(path, 0644);
    Mac mac(key);
    uint64_t packed = 0;
    if (!file.isOpen() || lseek(file.fd(), off_t(sizeof header), SEEK_SET) != off_t(sizeof header)) {
        logf("state", "slot %d: cannot write %s", slot, path.c_str());
    } else {
        packed = compressInto(slot, file.fd(), stream, path, mac);
    }
    hasher.join();
    if (!packed) return false;
    header.packedLen = packed;
    mac.update(&header, sizeof header);
    Tag tag{};
    if (!mac.final(tag) || !writeAllAt(file.fd(), &header, sizeof header, 0) ||
        !writeAllAt(file.fd(), tag.data(), tag.size(), off_t(sizeof header + packed)) || !file.commit()) {
        logf("state", "slot %d: cannot write %s", slot, path.c_str());
        return false;
    }
    logf("state", "slot %d written: %s (%.1f MiB, %.0f ms)", slot, path.c_str(), double(packed) / 1048576.0,
         double(tbNow() - t0) * 1000.0 / double(kTbPerSecond));
    return true;
}

void startWrite(Header header, std::vector<uint8_t> stream, std::string path, int slot) {
    s_writeThread.start([header, stream = std::move(stream), path = std::move(path), slot]() mutable {
        const Key* key = stateKey();
        if (!key) logf("state", "slot %d: cannot write %s", slot, path.c_str());
        const bool ok = key && writeSlot(slot, header, stream, path, *key);
        // Kept for the next save, which joins this thread before it takes the buffer.
        stream.clear();
        s_spare = std::move(stream);
        s_posted.store(slot | (ok ? kPostedOk : 0), std::memory_order_release);
        std::atomic_ref(g_pending).store(true, std::memory_order_release);
        wakeGuest();
    });
}

// Sections whose owners have not landed yet: a tag and a format word, read back under the Reader contract.
void standInSave(Writer& w, const char* tag) {
    const uint32_t format = 0;
    w.tag(tag);
    w.raw(&format, 4);
}

void standInLoad(Reader& r, const char* tag) {
    uint32_t format = 0;
    r.tag(tag);
    r.raw(&format, 4);
    if (format != 0) r.ok = false;
}

// The sections after the bridge's, as standInSave and rootSave write them: "RA  " and its format word, "LEVL" and
// the level, "END ".
constexpr size_t kAfterBridge = 8 + 8 + 4;

// The one section checked whole before anything is applied: a bridge section that does not read back would end
// the process in the middle of a load, with the machine already overwritten. It ends where the fixed sections after
// it begin; a stream whose end is not those is left to the reading itself, which fails on it.
bool bridgeSectionSound(const uint8_t* stream, size_t n) {
    if (n < kAfterBridge) return true;
    const uint8_t* tail = stream + n - kAfterBridge;
    if (memcmp(tail, "RA  ", 4) != 0 || memcmp(tail + 8, "LEVL", 4) != 0 || memcmp(tail + 16, "END ", 4) != 0)
        return true;
    return gfx::bridgeSectionEndsAt(stream, n - kAfterBridge);
}

void rootSave() {
    s_writer.buf.clear();
    if (s_writer.buf.capacity() < kReserve) {
        if (s_spare.capacity() >= kReserve) {
            s_writer.buf.swap(s_spare);
        } else {
            std::vector<uint8_t> fresh;
            fresh.reserve(kReserve);
            preferHugePages(fresh.data(), fresh.capacity());
            s_writer.buf.swap(fresh);
        }
        s_spare = {};
    }
    s_savedTb = tbNow();
    Writer& w = s_writer;
    memSaveState(w);
    threadsSaveState(w);
    cpuSaveState(w);
    eventsSaveState(w);
    hwSaveState(w);
    gxFifoSaveState(w);
    sonvekSaveState(w);
    standInSave(w, "HLE ");
    gfx::bridgeSaveState(w);
    standInSave(w, "RA  ");
    const int32_t level = rt::discLevel();
    w.tag("LEVL");
    w.raw(&level, 4);
    w.tag("END ");
    s_done = 1;
}

void rootLoad() {
    // Every command sent so far reaches the graphics layer before the machine under it changes.
    gfx::gpuDrain();
    Reader r(s_loadPayload.data(), s_loadPayload.size());
    r.tbDelta = int64_t(tbNow() - s_loadSavedTb);
    memLoadState(r);
    threadsLoadState(r);
    cpuLoadState(r);
    eventsLoadState(r);
    hwLoadState(r);
    gxFifoLoadState(r);
    sonvekLoadState(r);
    standInLoad(r, "HLE ");
    gfx::bridgeLoadState(r);
    standInLoad(r, "RA  ");
    int32_t level = 0;
    r.tag("LEVL");
    r.raw(&level, 4);
    rt::discSetLevel(level);
    r.tag("END ");
    // Part of the machine is overwritten by now, so there is no way back.
    if (!r.ok) fatal("save state %d did not fit this build's layout", s_doneSlot);
    s_done = 2;
}

// Decompresses the one frame of src block by block straight into out while a second thread hashes each run of
// blocks right behind it; true when the frame is all of src, fills out exactly and hashes to the expected value.
bool unpack(const uint8_t* src, size_t srcLen, uint8_t* out, size_t outLen, uint64_t hash) {
    constexpr size_t kHashRun = size_t(1) << 20;
    constexpr size_t kEnd = size_t(1) << 63;  // in `ready`: nothing more follows
    const std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    const std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> hashState(XXH3_createState(), XXH3_freeState);
    if (!dctx || !hashState || ZSTD_isError(ZSTD_decompressBegin(dctx.get())) ||
        XXH3_64bits_reset(hashState.get()) != XXH_OK)
        return false;
    std::atomic<size_t> ready{0};
    std::thread hasher([&] {
        for (size_t hashed = 0;;) {
            const size_t v = ready.load(std::memory_order_acquire), upTo = v & ~kEnd;
            if (upTo > hashed) {
                XXH3_64bits_update(hashState.get(), out + hashed, upTo - hashed);
                hashed = upTo;
            } else if (v & kEnd) {
                return;
            } else {
                ready.wait(v, std::memory_order_acquire);
            }
        }
    });
    size_t in = 0, done = 0, posted = 0;
    bool whole = true;
    for (size_t need; (need = ZSTD_nextSrcSizeToDecompress(dctx.get())) != 0;) {
        const size_t n = need <= srcLen - in
                             ? ZSTD_decompressContinue(dctx.get(), out + done, outLen - done, src + in, need)
                             : 0;
        if (need > srcLen - in || ZSTD_isError(n)) {
            whole = false;
            break;
        }
        in += need;
        done += n;
        if (done - posted >= kHashRun) {
            posted = done;
            ready.store(posted, std::memory_order_release);
            ready.notify_one();
        }
    }
    ready.store(done | kEnd, std::memory_order_release);
    ready.notify_one();
    hasher.join();
    return whole && in == srcLen && done == outLen && XXH3_64bits_digest(hashState.get()) == hash;
}

// Reads and checks the slot file into s_loadPayload; the refusal sentence, or empty when the state may be loaded.
std::string readSlot(int slot) {
    char msg[96];
    const auto refuse = [&](const char* fmt) {
        snprintf(msg, sizeof msg, fmt, slot);
        return std::string(msg);
    };
    const std::string path = slotPath(slot);
    // Non-blocking: a FIFO left at the name must not hold the game thread.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return refuse("NO STATE IN SLOT %d");
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    const auto readAt = [fd](void* out, size_t n, uint64_t at) {
        for (size_t got = 0; got < n;) {
            const ssize_t k = pread(fd, static_cast<uint8_t*>(out) + got, n - got, off_t(at + got));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            got += size_t(k);
        }
        return true;
    };
    struct stat st{};
    Header h{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !readAt(&h, sizeof h, 0) || memcmp(h.magic, "CVST", 4) != 0)
        return refuse("STATE %d CANNOT BE READ");
    if (h.packedLen >= kMaxPacked) return refuse("STATE %d CANNOT BE READ");
    // A compressed length beyond the file's end is found without making room for it first.
    const uint64_t tagAt = sizeof h + h.packedLen;
    if (uint64_t(st.st_size) < tagAt + (h.version == kVersion ? sizeof(Tag) : 0))
        return refuse("STATE %d CANNOT BE READ");
    const Buffer packed(size_t(h.packedLen));
    if (!readAt(packed.data(), packed.size(), sizeof h)) return refuse("STATE %d CANNOT BE READ");
    if (h.version == kUntaggedVersion) return refuse("STATE %d IS FROM ANOTHER VERSION OF CORVANE");
    if (h.version != kVersion) return refuse("STATE %d CANNOT BE READ");
    // Nothing of the state is believed before its tag: not its header, not its stream.
    Tag tag{}, expected{};
    const Key* key = stateKey();
    if (!readAt(tag.data(), tag.size(), tagAt) || !key || !tagOf(*key, packed.data(), packed.size(), h, expected) ||
        CRYPTO_memcmp(tag.data(), expected.data(), tag.size()) != 0) {
        logf("state", "slot %d: %s was made by another installation or damaged (its tag does not match this "
                      "installation's key)", slot, path.c_str());
        return refuse("STATE %d WAS MADE BY ANOTHER INSTALLATION OR DAMAGED");
    }
    if (memcmp(h.gameId, gameId(), 6) != 0) return refuse("STATE %d CANNOT BE READ");
    const auto layout = hostLayout();
    if (h.layout[1] != layout[1]) return refuse("STATE %d IS FROM ANOTHER VERSION OF CORVANE");
    if (h.layout[0] != layout[0]) return refuse("STATE %d IS FROM AN EARLIER SESSION");
    if (h.layout[2] != layout[2] || h.layout[3] != layout[3]) return refuse("STATE %d NEEDS A RESTART (MEMORY LAYOUT)");
    // The length is checked against a bound and the frame before anything is allocated with it.
    const unsigned long long frameLen = ZSTD_getFrameContentSize(packed.data(), packed.size());
    if (h.streamLen > kMaxStream || frameLen != h.streamLen) return refuse("STATE %d IS DAMAGED");
    Buffer payload(size_t(h.streamLen));
    if (!unpack(packed.data(), packed.size(), payload.data(), payload.size(), h.hash))
        return refuse("STATE %d IS DAMAGED");
    if (!bridgeSectionSound(payload.data(), payload.size())) {
        logf("state", "slot %d: the graphics bridge's section of %s does not read back", slot, path.c_str());
        return refuse("STATE %d IS DAMAGED");
    }
    s_loadPayload = std::move(payload);
    s_loadSavedTb = h.tb;
    return {};
}

}  // namespace

void request(Op op, int slot) {
    if (slot < 1 || slot > kSlots) return;
    s_op = int(op);
    s_slot = slot;
    std::atomic_ref(g_pending).store(true, std::memory_order_relaxed);
    g_irqPending.store(1, std::memory_order_relaxed);
}

// No heap-owning local may live in this frame across the root-stack step: a load resumes the frame of the save.
void service(Ctx&) {
    std::atomic_ref(g_pending).store(false, std::memory_order_relaxed);
    showPosted();
    const int op = s_op;
    s_op = 0;
    s_doneSlot = s_slot;
    s_done = 0;
    if (op == int(Op::Save)) {
        if (s_skipping) {
            gfx::toast("NO SAVE STATE WHILE SKIPPING");
            return;
        }
        joinWriter();
        // Without a key a state could never be loaded again: none is taken.
        if (!keyUsableForSave()) {
            logf("state", "slot %d: cannot write %s", s_doneSlot, slotPath(s_doneSlot).c_str());
            toastf("STATE %d COULD NOT BE SAVED", s_doneSlot);
            return;
        }
        threadsYieldToRoot(rootSave);
    } else if (op == int(Op::Load)) {
        joinWriter();
        s_error = readSlot(s_doneSlot);
        if (!s_error.empty()) {
            logf("state", "%s", s_error.c_str());
            gfx::toast(s_error);
            return;
        }
        // The GX worker and the graphics layer are drained here once they exist.
        threadsYieldToRoot(rootLoad);
    } else {
        return;
    }
    // Statics only from here: after a load this runs in the frame that took the save.
    if (s_done == 2) {
        s_loadPayload = Buffer();
        // The bridge's replay goes before the flush, the hooks' and achievements' after-load steps after it.
        gfx::bridgeAfterLoad();
        audio::flush();
        g_irqPending.store(1, std::memory_order_relaxed);
        logf("state", "slot %d loaded", s_doneSlot);
        toastf("STATE %d LOADED", s_doneSlot);
    } else if (s_done == 1) {
        Header h{};
        memcpy(h.magic, "CVST", 4);
        h.version = kVersion;
        memcpy(h.gameId, gameId(), 6);
        const auto layout = hostLayout();
        for (int i = 0; i < 4; ++i) h.layout[i] = layout[i];
        h.tb = s_savedTb;
        h.wallTime = int64_t(time(nullptr));
        startWrite(h, std::move(s_writer.buf), slotPath(s_doneSlot), s_doneSlot);
        s_writer.buf = {};
        logf("state", "slot %d saved", s_doneSlot);
    }
    s_done = 0;
}

void finishWrites() { joinWriter(); }

void prepare() {
    if (s_warmThread.busy() || s_writeThread.busy() || s_spare.capacity() >= kReserve) return;
    s_warmThread.start([] {
        stateKey(false);  // read now if it is there; a missing one is made by the first save's writer
        hostLayout();     // hashes the program's code once, touching every page of it
        s_spare = backedBuffer();
    });
}

std::string slotPath(int slot) {
    char name[32];
    snprintf(name, sizeof name, "/%s_slot%d.cvn", gameId(), slot);
    return stateDir() + name;
}

std::string slotInfo(int slot) {
    struct Entry {
        int64_t fileTime = 0;
        bool exists = false;
        std::string text;
    };
    static Entry cache[kSlots + 1];
    if (slot < 1 || slot > kSlots) return {};
    const std::string path = slotPath(slot);
    struct stat st{};
    const bool exists = stat(path.c_str(), &st) == 0;
    const int64_t fileTime = exists ? int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec : 0;
    Entry& e = cache[slot];
    if (exists == e.exists && fileTime == e.fileTime && (!e.text.empty() || !exists)) return e.text;
    e.exists = exists;
    e.fileTime = fileTime;
    e.text.clear();
    // Only a regular file is opened, and without waiting: a FIFO at the name must not hold the menu.
    if (!exists || !S_ISREG(st.st_mode)) return e.text;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return e.text;
    Header h{};
    const bool whole = pread(fd, &h, sizeof h, 0) == ssize_t(sizeof h);
    close(fd);
    if (!whole || memcmp(h.magic, "CVST", 4) != 0) return e.text;
    const time_t t = time_t(h.wallTime);
    struct tm local{};
    char text[32];
    if (!localtime_r(&t, &local) || !strftime(text, sizeof text, "%m-%d %H:%M", &local)) return e.text;
    e.text = text;
    if (h.version != kVersion || h.layout[1] != hostLayout()[1]) e.text += " (OLD)";
    return e.text;
}

void scriptTick() {
    struct Step {
        double seconds;
        Op op;
        int slot;
    };
    static std::vector<Step> steps = [] {
        std::vector<Step> out;
        const char* p = getenv("CVN_STATE_SCRIPT");
        while (p && *p) {
            const char* stepEnd = strchr(p, ',');
            const std::string step(p, stepEnd ? size_t(stepEnd - p) : strlen(p));
            p = stepEnd ? stepEnd + 1 : nullptr;
            char* rest = nullptr;
            const double seconds = strtod(step.c_str(), &rest);
            if (rest == step.c_str() || *rest != ':') break;
            const std::string word(rest + 1, strcspn(rest + 1, ":"));
            int slot = 1;
            if (rest[1 + word.size()] == ':') slot = atoi(rest + 2 + word.size());
            if (word == "save") {
                out.push_back({seconds, Op::Save, slot});
            } else if (word == "load") {
                out.push_back({seconds, Op::Load, slot});
            }
        }
        return out;
    }();
    static uint64_t start = 0;
    static bool started = false;
    if (steps.empty()) return;
    if (!started) {
        started = true;
        start = tbNow();
    }
    if (std::atomic_ref(g_pending).load(std::memory_order_relaxed)) return;  // the last step is still waiting
    if (double(tbNow() - start) / double(kTbPerSecond) < steps.front().seconds) return;
    const Step s = steps.front();
    steps.erase(steps.begin());
    logf("state", "script: %s slot %d", s.op == Op::Save ? "save" : "load", s.slot);
    request(s.op, s.slot);
}

std::string lastError() { return s_error; }

void setSkippingForTests(bool skipping) { s_skipping = skipping; }

}  // namespace rt::state
