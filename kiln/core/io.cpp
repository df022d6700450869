/*
 * Reads and writes whole files and exact byte ranges over SDL streams, and replaces files so that
 * readers see the old content or the new, never a part. open_atomic_file makes a temporary file
 * beside the destination, the caller writes to its stream, and commit syncs it and renames it into
 * place; a writer dropped before commit removes its temporary file. Failures come back as false or
 * an empty result, mostly with the reason in SDL's error, so clean-up steps save that text and put
 * it back.
 */
#include "kiln/core/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

namespace kiln::io {
namespace {

// Shared by all writers in the process, so two opened at once for one destination try different
// temporary names.
std::atomic<uint64_t> s_temporaryFileCounter{0};

// A signal can interrupt fsync, so EINTR means trying again; other errors end the loop and go into
// SDL's error.
bool fsync_fd(int fd, detail::SyncTarget) {
    int result;
    do {
        result = fsync(fd);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return SDL_SetError("Failed to sync file: %s", std::strerror(errno));
    return true;
}

// Called for file data and for directories alike; detail::set_sync_function swaps it.
std::atomic<detail::SyncFunction> s_sync{fsync_fd};

bool sync_stream(SDL_IOStream* stream) {
    const int fd = static_cast<int>(
        SDL_GetNumberProperty(SDL_GetIOProperties(stream), SDL_PROP_IOSTREAM_FILE_DESCRIPTOR_NUMBER, -1));
    if (fd < 0) return true;  // not backed by a file
    return s_sync.load()(fd, detail::SyncTarget::File);
}

// Best effort: the rename has happened, so the destination already holds the whole new file.
void sync_parent_directory(const std::string& path) {
    std::string parent = fs_path_to_string(fs_path_from_string(path).parent_path());
    // A bare name such as "a.txt" has no parent part, and its directory is the current one.
    if (parent.empty()) parent = ".";
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // A failed directory sync must not leave an error behind a commit that succeeded, so the
    // earlier text is put back.
    std::string error = SDL_GetError();
    s_sync.load()(fd, detail::SyncTarget::Directory);
    SDL_SetError("%s", error.c_str());
    ::close(fd);
}

// Copies from the current position of src to its end in 64 KiB pieces.
bool copy_stream(SDL_IOStream* src, SDL_IOStream* dst) {
    if (dst == nullptr) return SDL_InvalidParamError("stream");
    std::vector<uint8_t> chunk(65536);
    while (true) {
        const size_t got = SDL_ReadIO(src, chunk.data(), chunk.size());
        if (got == 0) break;
        if (!write_exact(dst, chunk.data(), got)) return false;
    }
    // SDL_ReadIO returns 0 both at the end and on an error; only the stream's status tells a
    // complete copy from a broken one.
    return SDL_GetIOStatus(src) == SDL_IO_STATUS_EOF;
}

// Removing the file can set an error of its own, which would hide the one the caller is about to
// report.
void remove_file(const std::string& path) {
    const std::string error = SDL_GetError();
    SDL_RemovePath(path.c_str());
    SDL_SetError("%s", error.c_str());
}

}  // namespace

// The text is UTF-8 whatever the locale, as SDL's file calls expect; fs_path_from_string is the
// reverse.
std::string fs_path_to_string(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path fs_path_from_string(std::string_view text) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

Stream open_file(const std::filesystem::path& path, const char* mode) {
    return Stream(SDL_IOFromFile(fs_path_to_string(path).c_str(), mode));
}

// Loops because one SDL_ReadIO may return less than asked. On false, dst may already hold the
// first bytes and the stream has moved; a size of 0 succeeds even with a null dst.
bool read_exact(SDL_IOStream* stream, void* dst, size_t size) {
    if (stream == nullptr) return SDL_InvalidParamError("stream");
    if (dst == nullptr && size != 0) return SDL_InvalidParamError("dst");
    auto* out = static_cast<uint8_t*>(dst);
    while (size > 0) {
        const size_t got = SDL_ReadIO(stream, out, size);
        // End of file and a read error both end here, so a file that is too short counts as a
        // failure.
        if (got == 0) return false;
        out += got;
        size -= got;
    }
    return true;
}

// Loops over partial writes; on false, some of the bytes may already be in the stream.
bool write_exact(SDL_IOStream* stream, const void* src, size_t size) {
    if (stream == nullptr) return SDL_InvalidParamError("stream");
    if (src == nullptr && size != 0) return SDL_InvalidParamError("src");
    const auto* in = static_cast<const uint8_t*>(src);
    while (size > 0) {
        const size_t put = SDL_WriteIO(stream, in, size);
        if (put == 0) return false;
        in += put;
        size -= put;
    }
    return true;
}

bool read_at(SDL_IOStream* stream, uint64_t offset, void* dst, size_t size) {
    // SDL seeks with a signed 64-bit offset, so a larger value would turn negative in the cast.
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return SDL_SetError("Read offset is too large");
    }
    const auto target = static_cast<Sint64>(offset);
    // The stream stays where the read ends; the old position is not restored.
    if (SDL_SeekIO(stream, target, SDL_IO_SEEK_SET) != target) return false;
    return read_exact(stream, dst, size);
}

bool write_at(SDL_IOStream* stream, uint64_t offset, const void* src, size_t size) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return SDL_SetError("Write offset is too large");
    }
    const auto target = static_cast<Sint64>(offset);
    if (SDL_SeekIO(stream, target, SDL_IO_SEEK_SET) != target) return false;
    return write_exact(stream, src, size);
}

// The size is taken once, so a file that shrinks meanwhile fails and bytes added later are left
// out. An empty file gives an empty vector, not nullopt.
std::optional<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
    Stream stream = open_file(path, "rb");
    if (!stream) return std::nullopt;
    const Sint64 size = SDL_GetIOSize(stream.get());
    if (size < 0) return std::nullopt;
    std::vector<uint8_t> data(static_cast<size_t>(size));
    if (!read_exact(stream.get(), data.data(), data.size())) return std::nullopt;
    return data;
}

// Reads at most limit bytes and sets more when the file has others beyond them. out is empty
// unless the result is Read.
RegularRead read_regular_file(const std::filesystem::path& path, size_t limit, std::string& out, bool* more) {
    out.clear();
    if (more != nullptr) *more = false;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the process's own.
    const int fd = open(fs_path_to_string(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return RegularRead::Missing;
        // A socket cannot be opened as a file at all.
        if (errno == ENXIO) return RegularRead::NotRegular;
        SDL_SetError("%s", std::strerror(errno));
        return RegularRead::Failed;
    }
    struct stat st {};
    // Checks the open descriptor, not the path, so the file tested is the one read even if the
    // path is replaced in between.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return RegularRead::NotRegular;
    }
    // One allocation for the whole file (and the byte that tells a file past the limit).
    out.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit)) + 1);
    RegularRead result = RegularRead::Read;
    char buffer[65536];
    while (out.size() <= limit) {
        // Asks for one byte past the limit. With a limit of 10, a 25-byte file stops at 11 bytes
        // and is cut to 10 with more set; a 10-byte file reaches its end first and more stays
        // false.
        const size_t want = std::min(sizeof(buffer), limit + 1 - out.size());
        const ssize_t got = read(fd, buffer, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            SDL_SetError("%s", std::strerror(errno));
            result = RegularRead::Failed;
            break;
        }
        if (got == 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    if (result != RegularRead::Read) {
        // A partial read is not handed out.
        out.clear();
        return result;
    }
    if (out.size() > limit) {
        out.resize(limit);
        if (more != nullptr) *more = true;
    }
    return result;
}

bool create_directories(const std::filesystem::path& path) {
    // The parent of a bare file name is empty, and then there is nothing to create.
    if (path.empty()) return true;
    std::string text;
    try {
        text = fs_path_to_string(path);
    } catch (const std::exception& e) {
        return SDL_SetError("Failed to encode directory path: %s", e.what());
    }
    return SDL_CreateDirectory(text.c_str());
}

// Overwrites in place, so a failure halfway leaves a cut-off file; write_file_atomic avoids that.
bool write_file(const std::filesystem::path& path, std::span<const uint8_t> data) {
    if (!io::create_directories(path.parent_path())) return false;
    Stream stream = open_file(path, "wb");
    if (!stream) return false;
    const bool written = write_exact(stream.get(), data.data(), data.size());
    const std::string error = written ? std::string() : std::string(SDL_GetError());
    // Buffered bytes may reach the file only on closing, so the result of the close counts too.
    // release gives up ownership first, because SDL_CloseIO frees the stream even when it fails.
    const bool closed = SDL_CloseIO(stream.release());
    if (!written) {
        SDL_SetError("%s", error.c_str());
        return false;
    }
    return closed;
}

AtomicFileWriter::AtomicFileWriter(Stream stream, std::string tempPath, std::string destPath)
    : m_stream(std::move(stream)), m_tempPath(std::move(tempPath)), m_destPath(std::move(destPath)) {}

// The source is left with empty paths, so its destructor does not remove the file that now belongs
// here.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : m_stream(std::move(other.m_stream)),
      m_tempPath(std::exchange(other.m_tempPath, {})),
      m_destPath(std::exchange(other.m_destPath, {})) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
    if (this != &other) {
        // An unfinished file of this writer is given up before the other's is taken over.
        discard();
        m_stream = std::move(other.m_stream);
        m_tempPath = std::exchange(other.m_tempPath, {});
        m_destPath = std::exchange(other.m_destPath, {});
    }
    return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

// Closes the stream before removing its file. After a commit the paths are empty, so this does
// nothing and the destructor can call it freely.
void AtomicFileWriter::discard() {
    m_stream.reset();
    if (!m_tempPath.empty()) remove_file(m_tempPath);
    m_tempPath.clear();
    m_destPath.clear();
}

// The writer is spent after this call, whether it succeeds or fails; on failure the destination
// keeps its old content.
bool AtomicFileWriter::commit() {
    if (!m_stream) return SDL_SetError("Atomic file writer is not open");
    std::string error;
    bool ok = SDL_FlushIO(m_stream.get());
    // The data must be on disk before the rename; otherwise a power loss could leave the new name
    // on an empty or partial file.
    if (ok) ok = sync_stream(m_stream.get());
    if (!ok) error = SDL_GetError();
    // Closed even after a failed flush or sync, but then the earlier error is the one reported.
    const bool closed = SDL_CloseIO(m_stream.release());
    if (ok && !closed) {
        ok = false;
        error = SDL_GetError();
    }
    if (ok && !SDL_RenamePath(m_tempPath.c_str(), m_destPath.c_str())) {
        ok = false;
        error = SDL_GetError();
    }
    if (ok) {
        // The rename is itself a change to the directory, which needs its own sync to outlast a
        // power loss.
        sync_parent_directory(m_destPath);
        m_tempPath.clear();
        m_destPath.clear();
        return true;
    }
    SDL_RemovePath(m_tempPath.c_str());
    m_tempPath.clear();
    m_destPath.clear();
    return SDL_SetError("%s", error.c_str());
}

// The temporary file lies in the destination's directory, since a rename replaces a file in one
// step only within one file system.
AtomicFileWriter open_atomic_file(const std::filesystem::path& destination, AtomicFileMode mode) {
    try {
        if (!io::create_directories(destination.parent_path())) return {};
        const std::string destText = fs_path_to_string(destination);
        Stream temp;
        std::string tempPath;
        // Another process may hold the same name, so a few others are tried before giving up.
        for (int attempt = 0; attempt < 32 && !temp; ++attempt) {
            const uint64_t random = SDL_rand_bits();
            const uint64_t counter = s_temporaryFileCounter.fetch_add(1, std::memory_order_relaxed);
            // The random number fills the upper 32 bits and the counter the lower: a random 2 with
            // counter 5 gives 8589934597.
            tempPath = destText + ".tmp-" + std::to_string(counter ^ (random << 32));
            // The x makes the open fail if the file exists, so another writer's temporary file is
            // never taken over.
            temp.reset(SDL_IOFromFile(tempPath.c_str(), "wb+x"));
        }
        if (!temp) return {};

        auto fail = [&] {
            // Closing and removing can change SDL's error, so the reason for the failure is saved
            // first.
            const std::string error = SDL_GetError();
            temp.reset();
            SDL_RemovePath(tempPath.c_str());
            SDL_SetError("%s", error.c_str());
            return AtomicFileWriter();
        };

        // CopyRequired seeds without regard to whether the destination exists, so a missing one
        // fails when it is opened below; CopyIfExists then simply starts empty.
        bool seed = mode == AtomicFileMode::CopyRequired;
        if (mode == AtomicFileMode::CopyIfExists || mode == AtomicFileMode::CopyRequired) {
            std::error_code ec;
            const auto status = std::filesystem::status(destination, ec);
            // A missing file is reported as not_found, possibly with ec set, so ec alone does not
            // prove that the check failed.
            if (status.type() == std::filesystem::file_type::none && ec) {
                SDL_SetError("Failed to inspect destination: %s", ec.message().c_str());
                return fail();
            }
            const bool exists = status.type() != std::filesystem::file_type::none &&
                                status.type() != std::filesystem::file_type::not_found;
            seed = seed || exists;
        }
        if (seed) {
            Stream source = open_file(destination, "rb");
            if (!source) return fail();
            if (!copy_stream(source.get(), temp.get())) return fail();
            // The copy left the position at the end; the caller is to start at the first byte and
            // write over the old content.
            if (SDL_SeekIO(temp.get(), 0, SDL_IO_SEEK_SET) != 0) return fail();
        }
        return AtomicFileWriter(std::move(temp), std::move(tempPath), destText);
    } catch (const std::exception& e) {
        SDL_SetError("Failed to open atomic file: %s", e.what());
        return {};
    }
}

bool write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data) {
    AtomicFileWriter writer = open_atomic_file(path, AtomicFileMode::Empty);
    if (!writer.is_open()) return false;
    // If this fails the destination has not been touched, since only commit renames.
    if (!write_exact(writer.stream(), data.data(), data.size())) {
        const std::string error = SDL_GetError();
        writer.discard();
        SDL_SetError("%s", error.c_str());
        return false;
    }
    return writer.commit();
}

namespace detail {

// A null function restores the plain fsync.
void set_sync_function(SyncFunction function) { s_sync.store(function != nullptr ? function : fsync_fd); }

}  // namespace detail
}  // namespace kiln::io
