// Things that are not regular files, put where a program expects one, for tests of its readers: a FIFO (whose
// blocking open would wait for a writer), a bound UNIX socket, and a link to /dev/zero (endless bytes).
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace testsupport {

enum class SpecialFile { Fifo, Socket, DevZero };

inline const char* special_name(SpecialFile kind) {
    switch (kind) {
    case SpecialFile::Fifo: return "a FIFO";
    case SpecialFile::Socket: return "a socket";
    case SpecialFile::DevZero: return "a link to /dev/zero";
    }
    return "?";
}

// Makes the special file at `path`; false when the system refuses (the reason in errno).
inline bool make_special(const std::filesystem::path& path, SpecialFile kind) {
    switch (kind) {
    case SpecialFile::Fifo: return mkfifo(path.c_str(), 0600) == 0;
    case SpecialFile::Socket: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.native().size() >= sizeof(address.sun_path)) return false;
        std::memcpy(address.sun_path, path.c_str(), path.native().size());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return false;
        // The socket's node stays in the folder after its descriptor is closed.
        const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        return bound;
    }
    case SpecialFile::DevZero: {
        std::error_code ec;
        std::filesystem::create_symlink("/dev/zero", path, ec);
        return !ec;
    }
    }
    return false;
}

// The kind of what is at `path` now, without following a link: the special file must still be there, untouched.
inline bool still_special(const std::filesystem::path& path, SpecialFile kind) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    switch (kind) {
    case SpecialFile::Fifo: return S_ISFIFO(st.st_mode);
    case SpecialFile::Socket: return S_ISSOCK(st.st_mode);
    case SpecialFile::DevZero: return S_ISLNK(st.st_mode) && std::filesystem::read_symlink(path) == "/dev/zero";
    }
    return false;
}

// Runs `body` on a thread of its own. Should it still run after `limit` (a blocking open of one of the FIFOs), each
// FIFO gets a writer that leaves at once, so a reader stuck in its open sees the end of the file and the test ends
// with a failure instead of hanging. True when the body returned within the limit.
inline bool returns_without_a_writer(const std::function<void()>& body, const std::vector<std::filesystem::path>& fifos,
                                     std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::future<void> done = std::async(std::launch::async, body);
    if (done.wait_for(limit) == std::future_status::ready) {
        done.get();
        return true;
    }
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        for (const std::filesystem::path& fifo : fifos) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
        }
    }
    done.get();
    return false;
}

}  // namespace testsupport
