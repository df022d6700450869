#include "rt/boot.h"

#include "rt/region.h"
#include "rt/user_dir.h"

#include <SDL3/SDL_filesystem.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace rt {

namespace {

const std::string* s_discPathForId = nullptr;

// Reads the start of an image. Plain images only for now; the compressed formats come with their readers.
bool readStart(const std::string& path, uint8_t* out, size_t size, std::string* why, uint64_t* fileSize) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (why) *why = strerror(errno);
        return false;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (why) *why = "not a file";
        close(fd);
        return false;
    }
    if (fileSize) *fileSize = uint64_t(st.st_size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, out + got, size - got, off_t(got));
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fd);
    if (why) why->clear();
    return got == size;
}

bool hasDiscExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot);
    for (char& c : ext) c = char(tolower(static_cast<unsigned char>(c)));
    return ext == ".iso" || ext == ".gcm" || ext == ".ciso" || ext == ".rvz" || ext == ".wia";
}

}  // namespace

std::string discProblem(const std::string& path, std::string* detail) {
    if (path.empty()) return "No disc image chosen.";
    uint8_t head[96];
    std::string why;
    uint64_t size = 0;
    const bool read = readStart(path, head, sizeof head, &why, &size);
    if (!read && !why.empty())
        return "Cannot read it as a disc image (.iso, .gcm, .ciso, .rvz or .wia): " + why;
    if (!read) return "Cannot read it: the file is too short or damaged.";
    const uint32_t magic = uint32_t(head[0x1C]) << 24 | uint32_t(head[0x1D]) << 16 | uint32_t(head[0x1E]) << 8 | head[0x1F];
    if (magic != 0xC2339F3D) return "This is not a GameCube disc image.";

    const std::string id(reinterpret_cast<const char*>(head), 6);
    const unsigned revision = head[7];
    std::string title(reinterpret_cast<const char*>(head + 0x20), strnlen(reinterpret_cast<const char*>(head + 0x20), 64));
    while (!title.empty() && static_cast<unsigned char>(title.back()) <= 0x20) title.pop_back();
    for (char& c : title)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    if (detail) {
        char gib[32];
        snprintf(gib, sizeof gib, "%.2f GiB", double(size) / double(1ull << 30));
        *detail = (title.empty() ? "a disc" : title) + " (" + id +
                  (revision ? ", revision " + std::to_string(revision) : "") + "), ISO image, " + gib;
    }
    if (findRegion(id)) {
        if (revision == 0) return "";
        return "This is revision " + std::to_string(revision) + " of the disc; Corvane was made from revision 0.";
    }
    if (id.compare(0, 3, "GKV") != 0)
        return "This is " + (title.empty() ? std::string("another game") : title) + " (" + id + "), not Anvaris (" +
               regionList() + ").";
    const std::string name = regionName(id);
    return "This is Anvaris for " + (name.empty() ? std::string("another region") : name) + " (" + id +
           "); this copy of Corvane runs " + regionList() + ".";
}

std::string findDisc() {
    for (const char* name : {"orig/GKVE52.iso", "orig/GKVE52.rvz", "GKVE52.rvz", "GKVE52.iso"}) {
        if (FILE* f = fopen(name, "rb")) {
            fclose(f);
            return name;
        }
    }
    std::vector<std::string> folders{"."};
    if (const char* base = SDL_GetBasePath()) folders.push_back(base);
    if (const char* app = getenv("APPIMAGE")) {
        std::string dir = app;
        const size_t slash = dir.rfind('/');
        folders.push_back(slash == std::string::npos ? "." : dir.substr(0, slash));
    }
    if (const std::string user = mods::userDir(); !user.empty()) folders.push_back(user);
    if (const char* home = getenv("HOME")) {
        for (const char* sub : {"/Emulation/roms/gc", "/Emulation/roms/gamecube", "/Games"})
            folders.push_back(std::string(home) + sub);
    }
    std::string other;
    for (const std::string& folder : folders) {
        DIR* d = opendir(folder.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (!hasDiscExtension(name)) continue;
            const std::string full = folder + (folder.back() == '/' ? "" : "/") + name;
            uint8_t head[8];
            if (!readStart(full, head, sizeof head, nullptr, nullptr) || head[7] != 0) continue;
            const std::string id(reinterpret_cast<const char*>(head), 6);
            if (!findRegion(id)) continue;
            if (id == "GKVE52") {
                closedir(d);
                return full;
            }
            if (other.empty()) other = full;
        }
        closedir(d);
    }
    return other;
}

void setDiscPathForId(const std::string* path) { s_discPathForId = path; }

std::string currentGameId() {
    if (*regionId()) return regionId();
    if (!s_discPathForId || s_discPathForId->empty()) return "GKVE52";
    static std::string lastPath, lastId;
    if (*s_discPathForId != lastPath) {
        lastPath = *s_discPathForId;
        lastId.clear();
        uint8_t head[6];
        if (readStart(lastPath, head, sizeof head, nullptr, nullptr)) {
            const std::string id(reinterpret_cast<const char*>(head), 6);
            if (findRegion(id)) lastId = id;
        }
    }
    return lastId.empty() ? "GKVE52" : lastId;
}

// The file list, the level packs and the executable's boot come with the disc formats and the boot itself.
void loadFst() {}

void loadLevelDirs() {}

uint32_t bootDisc() { return 0; }

}  // namespace rt
