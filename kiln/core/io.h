// File access through SDL's I/O streams. Failures answer false or an empty result and leave the reason in
// SDL_GetError(); nothing here logs or throws.
#pragma once

#include <SDL3/SDL.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiln::io {

struct StreamDeleter {
    void operator()(SDL_IOStream* stream) const { SDL_CloseIO(stream); }
};
using Stream = std::unique_ptr<SDL_IOStream, StreamDeleter>;

std::string fs_path_to_string(const std::filesystem::path& path);
std::filesystem::path fs_path_from_string(std::string_view text);

Stream open_file(const std::filesystem::path& path, const char* mode);

// Loop until every byte has moved; a transfer of 0 bytes before that fails.
bool read_exact(SDL_IOStream* stream, void* dst, size_t size);
bool write_exact(SDL_IOStream* stream, const void* src, size_t size);
bool read_at(SDL_IOStream* stream, uint64_t offset, void* dst, size_t size);
bool write_at(SDL_IOStream* stream, uint64_t offset, const void* src, size_t size);

std::optional<std::vector<uint8_t>> read_file(const std::filesystem::path& path);

enum class RegularRead : uint32_t {
    Read = 0,        // `out` holds the file's first bytes, up to the limit
    Missing = 1,     // nothing at the path
    NotRegular = 2,  // a FIFO, socket, device or folder: never waited on or read
    Failed = 3,      // could not be opened or read; the reason is in SDL_GetError()
};

// Reads at most `limit` bytes of a regular file. The open does not block and the file's kind is checked on the open
// descriptor, so a FIFO or a device put at the path (also through a link, also after a check by name) is refused
// without waiting for a writer. `more` tells whether the file holds bytes past the limit.
RegularRead read_regular_file(const std::filesystem::path& path, size_t limit, std::string& out, bool* more = nullptr);
// Also creates missing parents; an empty path is true without touching the filesystem.
bool create_directories(const std::filesystem::path& path);
// Not atomic: a failed write leaves a partial file. Use write_file_atomic for files that must stay whole.
bool write_file(const std::filesystem::path& path, std::span<const uint8_t> data);

enum class AtomicFileMode : uint32_t {
    Empty = 0,            // the temporary starts empty
    CopyIfExists = 1,     // seeded with the destination's contents when it exists
    CopyRequired = 2,     // seeded with the destination's contents, failing when they cannot be read
};

// Writes a temporary file beside the destination and renames it over the destination only on commit; every
// other way out deletes the temporary, so the destination is either the old file or the whole new one.
class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    AtomicFileWriter(Stream stream, std::string tempPath, std::string destPath);
    AtomicFileWriter(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter();

    bool is_open() const { return m_stream != nullptr; }
    SDL_IOStream* stream() const { return m_stream.get(); }
    const std::string& temp_path() const { return m_tempPath; }
    const std::string& dest_path() const { return m_destPath; }

    // The data reaches the disk before the rename, and the rename itself is synced after it.
    bool commit();
    void discard();

private:
    Stream m_stream;
    std::string m_tempPath;
    std::string m_destPath;
};

AtomicFileWriter open_atomic_file(const std::filesystem::path& destination, AtomicFileMode mode);
bool write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data);

namespace detail {

enum class SyncTarget { File, Directory };
// Makes a file's data, or a folder's entries, durable; false sets SDL's error.
using SyncFunction = bool (*)(int fd, SyncTarget target);
// Null restores fsync.
void set_sync_function(SyncFunction function);

}  // namespace detail
}  // namespace kiln::io
