// Texture-pack folders walked into the registry, and everything off the drawing path: the worker pool with its two
// queues, the reading of DDS and PNG files with their separate level files, cancellable virtual reads, the
// once-per-frame publication under an upload budget, the prefetch under a byte budget, and shutdown.
#include "kiln/core/config.h"
#include "kiln/core/io.h"
#include "kiln/core/thread.h"
#include "kiln/gx/texture.h"
#include "kiln/texture/dds.h"
#include "kiln/texture/png.h"
#include "kiln/texture/texture_replacement_internal.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <system_error>

namespace kiln::texture {
namespace detail {
namespace {

namespace fs = std::filesystem;

// The pack root has depth 0, so folders at depth 64 are still read but their subfolders are not
// entered.
constexpr int kMaxDepth = 64;
// Spent anew in each call of process_streaming. The first image of a call goes through whatever
// its size, so this bounds the later ones rather than the largest single upload.
constexpr uint64_t kFrameUploadBudget = 0xC00000;  // 12 MiB

enum JobKind : uint32_t { kThumbnailJob = 0, kFullJob = 1, kPrefetchJob = 2 };

struct LoadJob {
    uint32_t kind = kThumbnailJob;
    EntryLoadSnapshot snapshot;
};

struct LoadCompletion {
    uint32_t kind = kThumbnailJob;
    EntryLoadSnapshot snapshot;
    std::optional<gfx::ConvertedTexture> image;
    bool published = false;
};

struct Jobs {
    std::mutex mutex;
    // The _any variant is needed because only it has a wait that takes a stop token. Workers and
    // the testing waits share this variable, each with its own predicate.
    std::condition_variable_any cv;
    std::deque<LoadJob> high;
    std::deque<LoadJob> low;
    std::deque<LoadCompletion> completions;
    // Finished full loads that did not fit a frame's upload budget wait here for the next call of
    // process_streaming.
    std::vector<LoadCompletion> readyPublishes;
    // Entry id to the number of its latest request. An id stays from queueing until
    // process_streaming publishes or drops the result, so an entry is not loaded twice at once.
    absl::flat_hash_map<uint64_t, uint64_t> pendingFullLoads;
    absl::flat_hash_set<uint64_t> pendingThumbnailLoads;
    // Goes up with repeated requests too, so a higher number means an image was wanted more
    // recently. Publication sorts by it.
    uint64_t requestSequence = 0;
    std::vector<std::unique_ptr<thread::Thread>> workers;
    bool paused = false;
    uint32_t workerCountOverride = 0;
    // Jobs taken from a queue and not yet finished. Empty queues alone do not mean that the
    // workers are idle.
    uint32_t running = 0;
};

Jobs& jobs() {
    static Jobs s_jobs;
    return s_jobs;
}

struct Prefetch {
    std::mutex mutex;
    // The images are shared and const, so a caller of find_prefetched can keep using one after the
    // map has been cleared.
    absl::flat_hash_map<uint64_t, std::shared_ptr<const gfx::ConvertedTexture>> images;
    // The counters are atomic so that prefetch_status can read them without the mutex. Storing an
    // image and charging its bytes still happen under it.
    std::atomic<uint64_t> budget{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> full{false};
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> done{0};
};

Prefetch& prefetch() {
    static Prefetch s_prefetch;
    return s_prefetch;
}

// --- Reading --------------------------------------------------------------------------------------------------

bool guarded_virtual_read(const std::shared_ptr<VirtualReadState>& state, const VirtualFileSource& source,
                          const std::string& name, std::vector<uint8_t>& out) {
    if (!state || source.read == nullptr) return false;
    {
        std::unique_lock lock(state->mutex);
        if (state->cancelled) return false;
        // Cancellation also ends the wait, so the flag is tested again afterwards before this
        // thread claims the read.
        state->cv.wait(lock, [&] { return state->inFlight == 0 || state->cancelled; });
        if (state->cancelled) return false;
        // The claim is made under the mutex, but the callback runs without it. A removal can
        // therefore set the cancelled flag during a slow read.
        state->inFlight = 1;
    }
    bool ok = false;
    // An exception that got past this point would leave inFlight at 1, and every later reader or
    // remover of the entry would wait for good. It would also end the worker thread.
    try {
        ok = source.read(source.user, name.c_str(), out);
    } catch (...) {
        Log.warn("texture_replacement: virtual read callback threw for {}", name);
        ok = false;
    }
    bool cancelled;
    {
        std::lock_guard lock(state->mutex);
        state->inFlight = 0;
        // The flag is read in the same locked step that ends the read. Bytes that arrive after a
        // cancellation are reported as a failure, even if the callback succeeded.
        cancelled = state->cancelled;
    }
    // Other readers and a waiting removal may sleep on the same variable, so waking just one could
    // pick the wrong one.
    state->cv.notify_all();
    return ok && !cancelled;
}

bool is_png_name(std::string_view name) {
    if (name.size() < 4) return false;
    std::string ext(name.substr(name.size() - 4));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".png";
}

// Where the bytes of the base image and its level files come from: a folder or a virtual source.
struct ImageReader {
    virtual ~ImageReader() = default;
    virtual std::optional<gfx::ConvertedTexture> read(const std::string& name) = 0;
    // False ends the search for level files silently.
    virtual bool level_exists(const std::string& name) = 0;
};

struct FileReader final : ImageReader {
    std::optional<gfx::ConvertedTexture> read(const std::string& name) override {
        const fs::path path = io::fs_path_from_string(name);
        return is_png_name(name) ? gfx::png::load_png_file(path) : gfx::dds::load_dds_file(path);
    }
    bool level_exists(const std::string& name) override {
        // A level file must be a plain file beside its base: a link could lead out of the pack.
        std::error_code ec;
        return fs::symlink_status(io::fs_path_from_string(name), ec).type() == fs::file_type::regular;
    }
};

struct VirtualTextureSource final : ImageReader {
    // A reference, not a copy: the snapshot must outlive the reader.
    const EntryLoadSnapshot& entry;
    std::string name;
    std::vector<uint8_t> bytes;
    explicit VirtualTextureSource(const EntryLoadSnapshot& e) : entry(e) {}
    const std::string& mip_name() const { return name; }
    bool fetch(const std::string& n) {
        name = n;
        // The buffer is reused from one level file to the next, so the old bytes must go before
        // the callback fills it.
        bytes.clear();
        return guarded_virtual_read(entry.readState, entry.source, name, bytes);
    }
    std::optional<gfx::ConvertedTexture> read(const std::string& n) override {
        if (!fetch(n)) return std::nullopt;
        return is_png_name(n) ? gfx::png::parse_png_bytes(bytes) : gfx::dds::parse_dds_bytes(bytes);
    }
    // A virtual source has no existence test, so the level search ends at the first read that
    // fails. That is the normal end of a chain, which is why load_replacement does not warn about
    // it for virtual entries.
    bool level_exists(const std::string&) override { return true; }
};

// Reads the base image, checks it, and joins it with level files named after it into one mip
// chain. A bad level file ends the chain there and keeps the levels before it; a bad base image
// fails the whole load.
std::optional<gfx::ConvertedTexture> load_replacement(ImageReader& reader, const std::string& name, bool virtualEntry) {
    std::optional<gfx::ConvertedTexture> image = reader.read(name);
    if (!image) {
        Log.warn("texture_replacement: failed to load texture {}", name);
        return std::nullopt;
    }
    if (!format_supported(image->format)) {
        Log.warn("texture_replacement: failed to load texture {} due to unsupported format: {}", name,
                 static_cast<uint32_t>(image->format));
        return std::nullopt;
    }
    if (!validate_texture_size(image->format, image->width, image->height, name)) return std::nullopt;
    // An image that brings its own levels is complete. Separate level files are looked up just for
    // single-level images.
    if (image->mips >= 2) return image;

    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    // A dot counts as the start of the extension only after the last slash. "v1.2/tex" has no
    // extension, while "v1.2/tex.dds" splits into "v1.2/tex" and ".dds", which gives
    // "v1.2/tex_mip1.dds" for level 1.
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    std::vector<gfx::ConvertedTexture> levels;
    uint64_t levelBytes = 0;
    // The bound of 32 keeps the shifts by n below the width of a 32-bit value. In practice the
    // search ends at the first level that is absent or does not fit.
    for (uint32_t n = 1; n < 32; ++n) {
        const std::string levelName = fmt::format("{}_mip{}{}", stem, n, extension);
        if (!reader.level_exists(levelName)) break;
        std::optional<gfx::ConvertedTexture> level = reader.read(levelName);
        if (!level) {
            if (!virtualEntry) Log.warn("texture_replacement: could not load mip {}", levelName);
            break;
        }
        // Each side halves per level and stops at 1. For a 256x64 base, level 3 must be 32x8 and
        // level 7 must be 2x1, since 64 >> 7 would be 0.
        const uint32_t w = std::max(1u, image->width >> n), h = std::max(1u, image->height >> n);
        if (level->format != image->format || level->width != w || level->height != h) {
            Log.warn("texture_replacement: expected {}x{} for mip {}, got {}x{}", w, h, levelName, level->width,
                     level->height);
            break;
        }
        // A level file may hold further levels of its own. Just its first one is used, and the
        // rest is cut off below so that the joined data has no gaps.
        const uint64_t first = gfx::calc_texture_size(level->format, w, h, 1);
        if (level->data.size() < first) {
            Log.warn("texture_replacement: could not slice first mip {}", levelName);
            break;
        }
        level->data.set_size(first);
        levelBytes += first;
        levels.push_back(std::move(*level));
    }
    if (levels.empty()) return image;
    const uint32_t mips = 1 + uint32_t(levels.size());
    const uint64_t total = gfx::calc_texture_size(image->format, image->width, image->height, mips);
    // The joined buffer carries no offsets, so its length must match exactly what the format, size
    // and level count imply. A base image with more or fewer bytes than its one level fails the
    // load here.
    if (image->data.size() + levelBytes != total) return std::nullopt;
    gfx::ConvertedTexture joined;
    joined.format = image->format;
    joined.width = image->width;
    joined.height = image->height;
    joined.mips = mips;
    joined.data = ByteBuffer(total);
    uint8_t* out = joined.data.data();
    // copy_n returns the end of what it wrote, so the levels follow the base without padding, in
    // order from largest to smallest.
    out = std::copy_n(image->data.data(), image->data.size(), out);
    for (const gfx::ConvertedTexture& level : levels) out = std::copy_n(level.data.data(), level.data.size(), out);
    return joined;
}

std::optional<gfx::ConvertedTexture> load_full_image(const EntryLoadSnapshot& entry) {
    if (entry.kind == kVirtual) {
        VirtualTextureSource reader(entry);
        return load_replacement(reader, entry.virtualName, true);
    }
    FileReader reader;
    return load_replacement(reader, io::fs_path_to_string(entry.path), false);
}

// Handles DDS data only; run_thumbnail turns other names away first. A virtual entry has to read
// its whole file even though just the small levels are kept.
std::optional<gfx::dds::MipTailImage> load_thumbnail(const EntryLoadSnapshot& entry) {
    gfx::dds::MipTailImage tail;
    if (entry.kind == kVirtual) {
        std::vector<uint8_t> bytes;
        if (!guarded_virtual_read(entry.readState, entry.source, entry.virtualName, bytes)) return std::nullopt;
        tail = gfx::dds::parse_dds_mip_tail(bytes, kThumbnailLimit);
    } else {
        tail = gfx::dds::load_dds_mip_tail(entry.path, kThumbnailLimit);
    }
    if (!tail.valid) return std::nullopt;
    return tail;
}

// --- Workers --------------------------------------------------------------------------------------------------

void run_prefetch(const EntryLoadSnapshot& entry) {
    Prefetch& p = prefetch();
    // Once an image has been refused for lack of room, the remaining jobs skip the costly read. A
    // job already loading still reaches the check below and may store its image if that fits.
    if (!p.full.load()) {
        if (auto image = load_full_image(entry)) {
            // The size is taken before the image is moved into the shared pointer, which leaves
            // the source without its data.
            const uint64_t size = image->data.size();
            auto shared = std::make_shared<const gfx::ConvertedTexture>(std::move(*image));
            // The check and the charge happen under one lock: two workers finishing together must not both see
            // room for their image and together go over the budget.
            std::lock_guard lock(p.mutex);
            // With a budget of 100 and 70 bytes charged, an image of 40 would make 110: it is
            // dropped and the prefetch marked full, even if a later image of 20 would have fitted.
            if (p.bytes.load() + size > p.budget.load()) {
                p.full.store(true);
            } else {
                p.bytes.fetch_add(size);
                p.images[entry.id] = std::move(shared);
            }
        }
    }
    // Counts finished jobs, not stored images: an unreadable, refused or skipped image adds one as
    // well.
    p.done.fetch_add(1);
}

// Returns true only if a thumbnail was stored in the entry. process_streaming uses that result to
// decide whether lookups have to be repeated.
bool run_thumbnail(const EntryLoadSnapshot& entry) {
    if (!is_dds_name(entry.kind == kVirtual ? entry.virtualName : io::fs_path_to_string(entry.path))) return false;
    auto tail = load_thumbnail(entry);
    if (!tail || !format_supported(tail->texture.format) ||
        !validate_texture_size(tail->texture.format, tail->texture.width, tail->texture.height, entry.label)) {
        return false;
    }
    std::lock_guard lock(registry().mutex);
    // The read ran without the registry mutex, so the entry may have been removed meanwhile. It is
    // found again by key and id, and the pointer is good only while the lock is held.
    ReplacementEntry* e = find_entry_locked(entry.key, entry.id);
    if (e == nullptr) return false;
    e->thumbnail = std::move(tail->texture);
    // True when the tail begins at level 0, so that the thumbnail is the whole image. A 32x32
    // image qualifies; a 256x256 one does not, since its tail starts at 64x64.
    e->thumbnailComplete = tail->startsAtLevel0;
    return true;
}

void worker_main(std::stop_token stop) {
    Jobs& j = jobs();
    while (true) {
        LoadJob job;
        {
            std::unique_lock lock(j.mutex);
            // The stop-token wait wakes a sleeping worker when a stop is requested.
            j.cv.wait(lock, stop, [&] { return !j.paused && (!j.high.empty() || !j.low.empty()); });
            // A stop can end the wait while both queues are empty, so this test must come before
            // front() is called.
            if (stop.stop_requested()) return;
            // Low-priority work, which is thumbnails and prefetch, is taken only while no full
            // load is waiting.
            std::deque<LoadJob>& queue = j.high.empty() ? j.low : j.high;
            job = std::move(queue.front());
            queue.pop_front();
            // Raised under the same lock as the pop. Otherwise wait_for_idle could see empty
            // queues and no running job while this one is about to start.
            ++j.running;
        }
        LoadCompletion completion{job.kind, job.snapshot, std::nullopt, false};
        // The job runs with the job mutex released. run_thumbnail takes the registry mutex, and
        // taking that one while holding the job mutex would reverse the lock order and could
        // deadlock.
        if (job.kind == kPrefetchJob) run_prefetch(job.snapshot);
        else if (job.kind == kFullJob) completion.image = load_full_image(job.snapshot);
        else completion.published = run_thumbnail(job.snapshot);
        {
            std::lock_guard lock(j.mutex);
            --j.running;
            // After a stop request the result is thrown away; shutdown clears the pending sets
            // itself once the workers have been joined.
            if (!stop.stop_requested()) {
                // A thumbnail stops being pending as soon as its job ends. A full load stays
                // pending until process_streaming has dealt with its image, so no second load
                // starts in between.
                if (job.kind == kThumbnailJob) j.pendingThumbnailLoads.erase(job.snapshot.id);
                // Prefetch jobs leave their image in the prefetch map and have nothing to publish.
                if (job.kind != kPrefetchJob) j.completions.push_back(std::move(completion));
            }
        }
        // Wakes the testing waits as well as idle workers, since they all sleep on this variable.
        j.cv.notify_all();
    }
}

// Half the hardware threads, at most 4 and at least 1: 3 threads give 1 worker, 8 give 4 and 16
// give 4. hardware_concurrency may return 0 when the number is unknown, which gives 1.
uint32_t worker_count(uint32_t override) {
    if (override != 0) return override;
    const uint32_t h = std::thread::hardware_concurrency();
    if (h > 9) return 4;
    if (h >= 2) return h / 2;
    return 1;
}

// The caller holds the job mutex. Queueing calls this each time, so the pool starts with the first
// job and starts again if work is queued after a shutdown.
void start_worker_pool_locked() {
    Jobs& j = jobs();
    if (!j.workers.empty()) return;
    const uint32_t count = worker_count(j.workerCountOverride);
    for (uint32_t i = 0; i < count; ++i) {
        j.workers.push_back(std::make_unique<thread::Thread>(
            thread::Options{fmt::format("Kiln texture worker {}", i), 0, 0}, worker_main));
    }
}

// --- Folders --------------------------------------------------------------------------------------------------

struct ReplacementCandidate {
    fs::path path;
    // The parts of the path relative to the pack root, used for sorting only.
    std::vector<std::string> components;
};

bool is_relative_to(const fs::path& path, const fs::path& base) {
    // Without this test an empty base would match every path, because the loop below would not run
    // at all.
    if (base.empty()) return false;
    auto p = path.begin();
    // Whole components are compared, ignoring case: "/c/Dumps/a.png" lies under "/c/dumps", but
    // "/c/dumps2/a.png" does not.
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (p == path.end()) return false;
        const std::string x = p->string(), y = b->string();
        if (x.size() != y.size() || !std::equal(x.begin(), x.end(), y.begin(), [](char c, char d) {
                return std::tolower(static_cast<unsigned char>(c)) == std::tolower(static_cast<unsigned char>(d));
            })) {
            return false;
        }
    }
    return true;
}

// Orders text without regard to case, then by length, and falls back to the exact bytes for names
// that differ only in case. Thus "ABC" and "abc" never tie and the order does not depend on how
// the folder was read. Digits count as plain characters: "tex10" comes before "tex2".
int compare_text(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int x = std::tolower(static_cast<unsigned char>(a[i])), y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool compare_replacement_candidates(const ReplacementCandidate& a, const ReplacementCandidate& b) {
    const size_t n = std::min(a.components.size(), b.components.size());
    for (size_t i = 0; i < n; ++i) {
        const int c = compare_text(a.components[i], b.components[i]);
        if (c != 0) return c < 0;
    }
    // All shared components are equal here, so the path with fewer components comes first.
    return a.components.size() < b.components.size();
}

// Level files belong to their base image and must not become candidates of their own. "tex_mip3"
// is such a stem; "tex_mip" and "tex_mip3a" are not.
bool is_mip_level_stem(const std::string& stem) {
    const size_t mip = stem.rfind("_mip");
    if (mip == std::string::npos || mip + 4 == stem.size()) return false;
    return std::all_of(stem.begin() + mip + 4, stem.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Names a folder independently of the path that led to it. The inode number alone would not do,
// since it is unique only within one device.
struct DirectoryId {
    dev_t device;
    ino_t inode;
    bool operator==(const DirectoryId&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const DirectoryId& d) {
        return H::combine(std::move(h), d.device, d.inode);
    }
};

std::optional<DirectoryId> directory_id(const fs::path& path) {
    struct stat st{};
    // stat follows links, so a link and the folder it points to give the same id.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return DirectoryId{st.st_dev, st.st_ino};
}

// A link is followed only to a target inside the pack: a pack must never make the program read elsewhere.
bool link_stays_inside(const fs::path& path, const fs::path& canonicalRoot) {
    std::error_code ec;
    // canonical resolves every link on the way and fails if the target does not exist, so a
    // dangling link is refused too.
    const fs::path target = fs::canonical(path, ec);
    if (ec) return false;
    auto r = canonicalRoot.begin();
    auto t = target.begin();
    for (; r != canonicalRoot.end(); ++r, ++t) {
        // Comparing components rather than text keeps a target in "/p/pack2" from passing as
        // inside "/p/pack".
        if (t == target.end() || *t != *r) return false;
    }
    return true;
}

// Walks the pack with an explicit stack instead of recursion and collects the image files in no
// particular order; the caller sorts them. Unreadable entries are skipped, so one bad file does
// not end the walk.
std::vector<ReplacementCandidate> walk_pack(const fs::path& root, const fs::path& dumpFolder) {
    std::vector<ReplacementCandidate> candidates;
    std::error_code rootError;
    const fs::path canonicalRoot = fs::canonical(root, rootError);
    absl::flat_hash_set<DirectoryId> visited;
    // The root counts as visited from the start, so a link back to it is not walked a second time.
    if (auto id = directory_id(root)) visited.insert(*id);
    std::vector<std::pair<fs::path, int>> stack{{root, 0}};
    while (!stack.empty()) {
        // A copy, not a reference: the stack element is gone after pop_back, and pushing
        // subfolders may move the rest.
        const auto [folder, depth] = stack.back();
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        const fs::directory_iterator end;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            const fs::path path = entry.path();
            std::error_code typeError;
            const bool link = entry.is_symlink(typeError);
            // If the root itself could not be resolved, there is nothing to check links against,
            // so all of them are skipped.
            if (link && (rootError || !link_stays_inside(path, canonicalRoot))) continue;
            fs::file_status status = link ? fs::status(path, typeError) : entry.status(typeError);
            if (typeError) continue;
            if (fs::is_directory(status)) {
                if (depth >= kMaxDepth || is_relative_to(path, dumpFolder)) continue;
                // Links can lead back up the tree: every folder is walked once.
                const auto id = directory_id(path);
                if (!id || !visited.insert(*id).second) continue;
                stack.emplace_back(path, depth + 1);
                continue;
            }
            // The dump folder may lie inside the pack, and dumped textures must not come back as
            // replacements.
            if (!fs::is_regular_file(status) || is_relative_to(path, dumpFolder)) continue;
            const std::string name = path.filename().string();
            // The extension is cut from the last four characters; on a shorter name the
            // subtraction below would wrap around.
            if (name.size() < 4) continue;
            std::string ext = name.substr(name.size() - 4);
            std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
            if (ext != ".dds" && ext != ".png") continue;
            if (is_mip_level_stem(path.stem().string())) continue;
            ReplacementCandidate candidate{path, {}};
            // The relation is worked out from the text of the paths, so a file reached through a
            // linked folder sorts by where the link stands, not by its target.
            for (const fs::path& part : path.lexically_relative(root)) candidate.components.push_back(part.string());
            if (candidate.components.empty()) candidate.components.push_back(name);
            candidates.push_back(std::move(candidate));
        }
        // Missing permission is passed over silently; other errors are logged. Files found in the
        // folder before the error are kept.
        if (ec && ec != std::errc::permission_denied) {
            Log.warn("texture_replacement: could not read texture folder {}: {}", io::fs_path_to_string(folder),
                     ec.message());
        }
    }
    return candidates;
}

}  // namespace

std::shared_ptr<const gfx::ConvertedTexture> find_prefetched(uint64_t id) {
    std::lock_guard lock(prefetch().mutex);
    auto it = prefetch().images.find(id);
    return it == prefetch().images.end() ? nullptr : it->second;
}

// For a format with 4x4 blocks of 16 bytes, a 100x100 level has 25 blocks a row: 400 bytes, padded
// to 512, times 25 rows gives 12800 bytes.
uint64_t upload_size(const gfx::ConvertedTexture& image) {
    const gfx::BlockInfo block = gfx::block_info(image.format);
    uint64_t total = 0;
    for (uint32_t level = 0; level < image.mips; ++level) {
        // The shift is capped at 31 because shifting a 32-bit value by 32 or more is undefined.
        const uint64_t w = std::max(1u, image.width >> std::min(level, 31u));
        const uint64_t h = std::max(1u, image.height >> std::min(level, 31u));
        const uint64_t rowBytes = (w + block.width - 1) / block.width * block.bytes;
        total += (h + block.height - 1) / block.height * ((rowBytes + 255) / 256 * 256);
    }
    return total;
}

void queue_full_load(EntryLoadSnapshot snapshot) {
    Jobs& j = jobs();
    std::lock_guard lock(j.mutex);
    start_worker_pool_locked();
    const uint64_t request = ++j.requestSequence;
    auto [it, inserted] = j.pendingFullLoads.try_emplace(snapshot.id, request);
    // A repeated request queues no second job. It only renews the request number, which moves the
    // image forward in the publication order.
    if (!inserted) {
        it->second = request;
        return;
    }
    j.high.push_back({kFullJob, std::move(snapshot)});
    j.cv.notify_one();
}

void queue_thumbnail_load(EntryLoadSnapshot snapshot) {
    // Thumbnails come from the mip tail of a DDS file, so other names are not queued at all.
    if (!is_dds_name(snapshot.kind == kVirtual ? snapshot.virtualName : io::fs_path_to_string(snapshot.path))) return;
    Jobs& j = jobs();
    std::lock_guard lock(j.mutex);
    start_worker_pool_locked();
    if (!j.pendingThumbnailLoads.insert(snapshot.id).second) return;
    j.low.push_back({kThumbnailJob, std::move(snapshot)});
    j.cv.notify_one();
}

void cancel_queued_jobs(uint64_t id) {
    Jobs& j = jobs();
    std::lock_guard lock(j.mutex);
    auto matches = [id](const LoadJob& job) { return job.snapshot.id == id; };
    // Only waiting jobs can be removed. One that is already running finishes, and its result is
    // dropped later because its entry can no longer be found or no longer wins.
    const size_t high = std::erase_if(j.high, matches);
    const size_t low = std::erase_if(j.low, matches);
    // The pending mark goes only along with a queued job. A running load keeps its mark until
    // process_streaming handles the completion.
    if (high != 0) j.pendingFullLoads.erase(id);
    if (low != 0) j.pendingThumbnailLoads.erase(id);
}

}  // namespace detail

using namespace detail;

ReplacementGroup load_replacement_directory(const std::filesystem::path& root, ReplacementOptions options) {
    ReplacementGroup group;
    // An empty group is the answer to an empty root, or to one that cannot be created.
    if (root.empty() || !io::create_directories(root)) return group;
    const bool dumping = g_config.enableTextureDumping;
    const std::filesystem::path dumpFolder =
        io::fs_path_from_string(g_config.cachePath != nullptr ? g_config.cachePath : "") / "texture_dumps";
    if (dumping && !io::create_directories(dumpFolder)) return group;
    std::vector<ReplacementCandidate> candidates = walk_pack(root, dumpFolder);
    // The sort decides which file wins when several have the same key, so it must come before the
    // loop below.
    std::sort(candidates.begin(), candidates.end(), compare_replacement_candidates);
    absl::flat_hash_set<TextureSourceKey, SourceKeyHash> seen;
    for (const ReplacementCandidate& candidate : candidates) {
        const std::string name = candidate.path.filename().string();
        const auto key = parse_replacement_filename(name);
        // Files whose names do not parse are skipped, and so are repeats of a key: with the same
        // texture in "a/" and "b/", the one in "a/" is registered.
        if (!key || !seen.insert(*key).second) continue;
        ReplacementEntry entry;
        entry.priority = options.priority;
        entry.kind = kFile;
        entry.label = fmt::format("TextureReplacement {}", name);
        entry.path = candidate.path;
        uint64_t id;
        {
            // The mutex is taken for each entry, not for the whole pack, so lookups are not held
            // up for the length of the load.
            std::lock_guard lock(registry().mutex);
            id = add_pack_entry_locked(*key, std::move(entry));
        }
        group.registrations.push_back({id, *key});
    }
    Log.info("Loaded {} texture replacement registrations from {}", group.registrations.size(),
             io::fs_path_to_string(root));
    return group;
}

void reload_replacement_directory(const std::filesystem::path& root, ReplacementGroup& group,
                                  ReplacementOptions options) {
    // The old entries go first, so they cannot compete with the new ones. Lookups made in between
    // find nothing from this pack.
    unregister_replacements(group);
    group = load_replacement_directory(root, options);
}

void prefetch_replacements(uint64_t budget) {
    std::vector<EntryLoadSnapshot> snapshots;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& [key, entries] : r.entriesByKey) {
            const ReplacementEntry* winner = winner_locked(key);
            // Just the winner of each key is worth reading ahead. Memory entries have nothing to
            // read, and images that have already failed are not tried again.
            if (winner != nullptr && winner->kind != kMemory && !r.failedIds.contains(winner->id)) {
                snapshots.push_back(snapshot_entry(key, *winner));
            }
        }
    }
    Prefetch& p = prefetch();
    // Budget and full flag are set before any job is queued, so the workers see the new values.
    // The bytes already charged stay: with 60 held and a budget of 100, 40 are left.
    p.budget.store(budget);
    p.full.store(false);
    // Added to rather than reset, as jobs of an earlier prefetch may still be running; total and
    // done run on across calls.
    p.total.fetch_add(snapshots.size());
    Jobs& j = jobs();
    {
        std::lock_guard lock(j.mutex);
        start_worker_pool_locked();
        for (EntryLoadSnapshot& s : snapshots) j.low.push_back({kPrefetchJob, std::move(s)});
    }
    j.cv.notify_all();
}

PrefetchStatus prefetch_status() {
    const Prefetch& p = prefetch();
    // Four separate reads, so the values may come from slightly different moments while workers
    // are busy.
    return {p.total.load(), p.done.load(), p.bytes.load(), p.full.load()};
}

void clear_prefetched_replacements() {
    Prefetch& p = prefetch();
    {
        std::lock_guard lock(p.mutex);
        // Frees the room for a later prefetch. The total and done counts are left as they are.
        p.images.clear();
        p.bytes.store(0);
        p.full.store(false);
    }
}

}  // namespace kiln::texture

namespace kiln::gfx::texture_replacement {

using namespace kiln::texture;
using namespace kiln::texture::detail;

StreamingFrameStats process_streaming() {
    Jobs& j = jobs();
    Registry& r = registry();
    std::vector<LoadCompletion> thumbnails;
    std::vector<LoadCompletion> ready;
    {
        std::lock_guard lock(j.mutex);
        while (!j.completions.empty()) {
            LoadCompletion c = std::move(j.completions.front());
            j.completions.pop_front();
            // Full images are added to those held over from earlier frames, so that old and new
            // ones are sorted together below.
            if (c.kind == kFullJob) j.readyPublishes.push_back(std::move(c));
            else thumbnails.push_back(std::move(c));
        }
    }
    for (const LoadCompletion& c : thumbnails) {
        if (!c.published) continue;
        bool invalidate = false;
        {
            std::lock_guard lock(r.mutex);
            const ReplacementEntry* winner = winner_locked(c.snapshot.key);
            auto cached = r.cacheByKey.find(c.snapshot.key);
            // Users of the texture need a new lookup only if this entry is the one chosen and no
            // texture of it is cached yet. After a full image has been published, a late thumbnail
            // changes nothing.
            invalidate = winner != nullptr && winner->id == c.snapshot.id &&
                         (cached == r.cacheByKey.end() || cached->second.entryId != c.snapshot.id);
        }
        if (invalidate) {
            gx::texture::invalidate_replacement(c.snapshot.id);
            gx::texture::invalidate_bindings();
        }
    }
    {
        std::lock_guard lock(j.mutex);
        auto request = [&j](const LoadCompletion& c) {
            auto it = j.pendingFullLoads.find(c.snapshot.id);
            return it == j.pendingFullLoads.end() ? uint64_t{0} : it->second;
        };
        // The most recent request goes first: requests 7, 12 and 9 are published as 12, 9, 7. An
        // id that is no longer pending counts as 0 and goes last. The comparison reads the pending
        // map, hence the lock around it.
        std::stable_sort(j.readyPublishes.begin(), j.readyPublishes.end(),
                         [&](const LoadCompletion& a, const LoadCompletion& b) { return request(a) > request(b); });
        ready = std::move(j.readyPublishes);
        j.readyPublishes.clear();
    }
    StreamingFrameStats stats;
    std::vector<LoadCompletion> kept;
    // Takes the job mutex, so it must not be called with that held. Calling it under the registry
    // mutex, as below, follows the lock order.
    auto forget_pending = [&j](uint64_t id) {
        std::lock_guard lock(j.mutex);
        j.pendingFullLoads.erase(id);
    };
    for (LoadCompletion& c : ready) {
        {
            std::lock_guard lock(r.mutex);
            const ReplacementEntry* winner = winner_locked(c.snapshot.key);
            // The entry was removed or outranked while it was loading. The image is dropped
            // without being marked as failed, so it can be requested again if the entry wins
            // later.
            if (winner == nullptr || winner->id != c.snapshot.id) {
                forget_pending(c.snapshot.id);
                continue;
            }
            if (!c.image) {
                r.failedIds.insert(c.snapshot.id);
                forget_pending(c.snapshot.id);
                continue;
            }
        }
        const uint64_t size = upload_size(*c.image);
        // After 8 MiB, an image of 5 MiB would make 13 and waits, while a following one of 3 MiB
        // still goes out. Without the test for the first image, one larger than the whole budget
        // would wait for good.
        if (stats.published != 0 && stats.publishedBytes + size > kFrameUploadBudget) {
            kept.push_back(std::move(c));
            continue;
        }
        std::shared_ptr<TextureRef> texture = create_converted_texture_handle(c.snapshot, *c.image);
        bool cached = false;
        {
            std::lock_guard lock(r.mutex);
            // The texture was created without the registry mutex, so the winner may have changed
            // since the first check and has to be looked up again.
            const ReplacementEntry* winner = winner_locked(c.snapshot.key);
            if (texture && winner != nullptr && winner->id == c.snapshot.id) {
                cache_replacement_locked(c.snapshot.key, c.snapshot.id, texture, Tier::Full);
                r.failedIds.erase(c.snapshot.id);
                cached = true;
            }
        }
        // Done whether or not the texture was cached, since a mark left behind would make
        // queue_full_load ignore every later request for this entry.
        forget_pending(c.snapshot.id);
        // Lookups are repeated only after the new texture is in the cache, and with the registry
        // mutex released. A texture that was not cached is not charged to the budget.
        if (cached) {
            gx::texture::invalidate_replacement(c.snapshot.id);
            gx::texture::invalidate_bindings();
            ++stats.published;
            stats.publishedBytes += size;
        }
    }
    {
        std::lock_guard lock(j.mutex);
        // This replaces the list, which was emptied above and is filled by this function alone.
        // Two threads running it at once could lose images.
        j.readyPublishes = std::move(kept);
        // Counts full loads that are queued, being read or held over for a later frame.
        stats.pending = j.pendingFullLoads.size();
    }
    return stats;
}

void shutdown() {
    // Entries are cleared before the workers stop, so a thumbnail job still running finds no entry
    // to write to.
    clear_replacements();
    Jobs& j = jobs();
    std::vector<std::unique_ptr<thread::Thread>> workers;
    {
        std::lock_guard lock(j.mutex);
        j.high.clear();
        j.low.clear();
        // The threads are moved out so that they can be joined without the job mutex. A worker
        // needs that mutex to finish its job, so joining under it would deadlock.
        workers = std::move(j.workers);
        j.workers.clear();
    }
    // All workers are told to stop before the first join, so they finish side by side instead of
    // one after another.
    for (auto& w : workers) w->request_stop();
    j.cv.notify_all();
    for (auto& w : workers) w->join();
    std::lock_guard lock(j.mutex);
    // Cleared only after the joins, because a worker that had not yet seen the stop could still
    // add a completion.
    j.completions.clear();
    j.pendingFullLoads.clear();
    j.pendingThumbnailLoads.clear();
    j.requestSequence = 0;
    j.paused = false;
    j.readyPublishes.clear();
}

namespace testing {

void set_workers_paused(bool paused) {
    Jobs& j = jobs();
    {
        std::lock_guard lock(j.mutex);
        // Pausing keeps workers from taking new jobs; one already running is finished.
        j.paused = paused;
    }
    j.cv.notify_all();
}

void set_worker_count(uint32_t count) {
    std::lock_guard lock(jobs().mutex);
    // Has no effect once the pool is running. Zero brings back the choice by hardware threads.
    if (jobs().workers.empty()) jobs().workerCountOverride = count;
}

bool wait_for_completions(uint64_t entryId, uint32_t count, uint32_t timeoutMs) {
    Jobs& j = jobs();
    std::unique_lock lock(j.mutex);
    return j.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        // Counts completions that process_streaming has not collected yet, so the wait has to come
        // before that call. It returns false on a timeout.
        return std::count_if(j.completions.begin(), j.completions.end(),
                             [&](const LoadCompletion& c) { return c.snapshot.id == entryId; }) >= count;
    });
}

bool wait_for_idle(uint32_t timeoutMs) {
    Jobs& j = jobs();
    std::unique_lock lock(j.mutex);
    return j.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        // With the workers paused and jobs queued, this cannot become true and the wait runs to
        // its timeout. Completions not yet published do not count as work.
        return j.running == 0 && j.high.empty() && j.low.empty();
    });
}

}  // namespace testing

}  // namespace kiln::gfx::texture_replacement
