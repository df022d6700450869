// Disc image read throughput: writes a 320 MiB test disc as ISO, CISO, WIA and RVZ into a temporary folder
// and reads each through disc::Image in 4 MiB runs (as the disc reader does), next to a plain sequential read
// of the ISO file. For developers; not a test. Usage: disc_bench [folder to write and keep the images in]
#include "rt/disc_image.h"
#include "tests/support/disc_writers.h"
#include "tests/support/dol_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kRun = 4 * kMiB;

Bytes randomBytes(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = uint8_t(x >> 11);
    }
    return b;
}

// Game-like data that compresses: records of small numbers and names with some variation.
Bytes structuredBytes(size_t n, uint32_t seed) {
    Bytes b;
    b.reserve(n);
    uint32_t x = seed + 7;
    static const char* names[] = {"hangar", "radar", "mission", "craft", "terrain", "missile", "wingman"};
    while (b.size() < n) {
        x = x * 1103515245 + 12345;
        const char* name = names[(x >> 16) % 7];
        for (const char* p = name; *p; p++) b.push_back(uint8_t(*p));
        for (int i = 0; i < 12; i++) b.push_back(uint8_t(((x >> (i % 24)) & 0x0F) * (i & 1)));
        for (int i = 0; i < 16; i++) b.push_back(uint8_t(i * 16 + ((x >> 20) & 3)));
    }
    b.resize(n);
    return b;
}

struct Result {
    double mbps = 0;
    bool ok = true;
};

// Evicts one file's pages from the page cache (only that file's), so the next read comes from the drive.
void dropCache(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The best of three passes, so a stray pause does not decide the figure.
Result plainRead(const std::string& path, uint64_t size, bool cold) {
    Bytes buf(kRun);
    Result r;
    for (int pass = 0; pass < 3; pass++) {
        if (cold) dropCache(path);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const auto t0 = Clock::now();
        uint64_t total = 0;
        for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) total += uint64_t(n);
        const double s = seconds(t0);
        close(fd);
        r.ok = r.ok && total == size;
        r.mbps = std::max(r.mbps, double(size) / double(kMiB) / s);
    }
    return r;
}

Result imageRead(const std::string& path, const Bytes& iso, bool cold, uint32_t run = kRun) {
    std::string err;
    auto image = disc::open(path, err);
    if (!image) {
        fprintf(stderr, "%s: %s\n", path.c_str(), err.c_str());
        return {0, false};
    }
    Bytes buf(run);
    Result r;
    for (int pass = 0; pass < 3; pass++) {
        // A fresh image each pass: the WIA/RVZ group cache must not carry over.
        if (cold) dropCache(path);
        image = disc::open(path, err);
        const auto t0 = Clock::now();
        for (uint64_t at = 0; at < iso.size(); at += run) {
            const uint32_t n = uint32_t(std::min<uint64_t>(run, iso.size() - at));
            if (!image->read(at, buf.data(), n)) r.ok = false;
            if (pass == 0 && !std::equal(buf.begin(), buf.begin() + n, iso.begin() + std::ptrdiff_t(at))) r.ok = false;
        }
        r.mbps = std::max(r.mbps, double(iso.size()) / double(kMiB) / seconds(t0));
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    // A folder given is kept with the images in it; otherwise they go into a temporary folder, removed after.
    const bool keep = argc > 1;
    fs::path dir = keep ? fs::path(argv[1]) : fs::temp_directory_path();
    if (keep) {
        std::error_code ec;
        fs::create_directories(dir, ec);
    } else {
        std::string pattern = (dir / "cvn_disc_bench_XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            perror("mkdtemp");
            return 1;
        }
        dir = pattern;
    }

    std::vector<JunkVector> vectors;
    std::string error;
    if (!readJunkVectors(CVN_DISC_DATA "/disc_junk.bin", vectors, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const auto block = std::find_if(vectors.begin(), vectors.end(), [](auto& v) { return v.bytes.size() == 0x8000; });
    if (block == vectors.end()) {
        fprintf(stderr, "no whole-block junk vector\n");
        return 1;
    }

    // 320 MiB: 40% already-compressed data, 35% data that compresses, 20% junk padding, the rest zeros.
    printf("writing the test disc and its images in %s ...\n", dir.c_str());
    fflush(stdout);
    IsoSpec spec;
    const uint64_t discSize = 320 * kMiB;
    for (int i = 0; i < 32; i++) spec.files.push_back({"Anvis2/media" + std::to_string(i) + ".thp", randomBytes(4 * kMiB, i + 1)});
    for (int i = 0; i < 28; i++) spec.files.push_back({"Anvis2/data" + std::to_string(i) + ".bin", structuredBytes(4 * kMiB, i)});
    for (uint64_t j = 0; j < 64 * kMiB / 0x8000; j++) spec.junk.push_back(*block);
    spec.minSize = discSize;
    const Iso iso = makeIso(spec);

    WiaOptions rvz;
    rvz.junk = iso.junk;
    rvz.chunkSize = 0x20000;
    WiaOptions rvzNone = rvz;
    rvzNone.compression = 0;
    WiaOptions wia;
    wia.rvz = false;
    wia.chunkSize = 0x200000;
    WiaOptions wiaNone = wia;
    wiaNone.compression = 0;

    struct Format {
        const char* name;
        std::function<Bytes()> make;
    };
    const std::vector<Format> formats = {
        {"ISO", [&] { return iso.bytes; }},
        {"CISO", [&] { return makeCiso(iso.bytes, {0x200000, {0}, 0}); }},
        {"WIA none", [&] { return makeWia(iso.bytes, wiaNone); }},
        {"WIA zstd", [&] { return makeWia(iso.bytes, wia); }},
        {"RVZ none", [&] { return makeWia(iso.bytes, rvzNone); }},
        {"RVZ zstd", [&] { return makeWia(iso.bytes, rvz); }},
    };
    std::vector<std::string> paths;
    std::vector<uint64_t> sizes;
    for (const Format& f : formats) {
        const Bytes bytes = f.make();
        paths.push_back((dir / (std::string(f.name) + ".img")).string());
        sizes.push_back(bytes.size());
        if (!writeFile(paths.back(), bytes, error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }

    // Warm: the images were just written, so reads come from the page cache and show the decoder's own cost.
    // Cold: each file's pages are dropped before each pass, so reads come from the drive, as for a player.
    const Result plainWarm = plainRead(paths[0], iso.bytes.size(), false);
    const Result plainCold = plainRead(paths[0], iso.bytes.size(), true);
    printf("\n%u MiB disc, read in 4 MiB runs; MB/s from the page cache (warm) and from the drive (cold)\n",
           unsigned(iso.bytes.size() / kMiB));
    printf("%-20s %9s %9s %8s %9s %8s\n", "", "file MiB", "warm", "of plain", "cold", "of plain");
    printf("%-20s %9.1f %9.0f %8s %9.0f %8s\n", "plain read() of ISO", double(iso.bytes.size()) / kMiB,
           plainWarm.mbps, "1.00", plainCold.mbps, "1.00");
    double rvzWarm = 0, rvzCold = 0;
    bool allOk = plainWarm.ok && plainCold.ok;
    for (size_t i = 0; i < formats.size(); i++) {
        const Result warm = imageRead(paths[i], iso.bytes, false);
        const Result cold = imageRead(paths[i], iso.bytes, true);
        allOk = allOk && warm.ok && cold.ok;
        if (std::string(formats[i].name) == "RVZ zstd") {
            rvzWarm = warm.mbps / plainWarm.mbps;
            rvzCold = cold.mbps / plainCold.mbps;
        }
        printf("%-20s %9.1f %9.0f %8.2f %9.0f %8.2f%s\n", formats[i].name, double(sizes[i]) / kMiB, warm.mbps,
               warm.mbps / plainWarm.mbps, cold.mbps, cold.mbps / plainCold.mbps,
               warm.ok && cold.ok ? "" : "  WRONG BYTES OR FAILED READ");
    }
    // Reads of one 64 KiB block at a time, as the disc reader fetches what the game asks for: each stays inside
    // one group, so only decoding ahead of the reader puts the helper threads to work.
    const Result small = imageRead(paths.back(), iso.bytes, false, 0x10000);
    allOk = allOk && small.ok;
    printf("%-20s %9s %9.0f %8.2f%s\n", "RVZ zstd, 64 KiB", "", small.mbps, small.mbps / plainWarm.mbps,
           small.ok ? "" : "  WRONG BYTES OR FAILED READ");
    printf("\nzstd RVZ against the plain read with both in the page cache (wanted: at least 0.50): %.2f (%s); from "
           "the drive %.2f\n", rvzWarm, rvzWarm >= 0.5 ? "met" : "NOT MET", rvzCold);
    std::error_code ec;
    if (!keep) fs::remove_all(dir, ec);
    return allOk ? 0 : 1;
}
