// Texture packs for developers: the load of a pack of 20,000 small PNG files (discovery of the pack folders and
// registration of every file with the replacement registry, no prefetch), first and again as a reload, in ms.
// Run by hand (build/tools/texture_packs_bench; CVN_BENCH_QUICK=1 for its smallest run).
#include "rt/mods/texture_packs.h"
#include "rt/settings.h"
#include "tools/bench/bench_size.h"

#include <png.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A 4x4 RGBA PNG: every file of the pack has these bytes, only the name tells them apart.
std::vector<unsigned char> smallPng() {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 4;
    image.height = 4;
    image.format = PNG_FORMAT_RGBA;
    const std::vector<unsigned char> rgba(4 * 4 * 4, 0x5A);
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return {};
    std::vector<unsigned char> bytes(size);
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
    bytes.resize(size);
    return bytes;
}

}  // namespace

int main() {
    const int files = bench::sized(20000, 100);
    const std::vector<unsigned char> png = smallPng();
    if (png.empty()) return 1;
    char pattern[] = "/tmp/cvn_packs_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path root = fs::path(pattern) / "textures";
    for (int i = 0; i < files; ++i) {
        const fs::path folder = root / "GKVE52" / ("set" + std::to_string(i % 40));
        if (i < 40) fs::create_directories(folder);
        char name[64];
        snprintf(name, sizeof name, "tex1_8x8_%016x_6.png", i + 1);
        std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), long(png.size()));
    }
    setenv("CVN_TEXTURES_DIR", root.c_str(), 1);
    rt::settings::get().prefetch_textures = false;
    const auto start = Clock::now();
    rt::mods::texturesInit();
    const double first = msSince(start);
    const uint64_t loaded = rt::mods::loadedTextureCount();
    constexpr int kReloads = 3;
    const auto again = Clock::now();
    for (int i = 0; i < kReloads; ++i) rt::mods::reloadTextures();
    const double reload = msSince(again) / kReloads;
    rt::mods::setTexturesEnabled(false);
    fs::remove_all(pattern);
    if (loaded != uint64_t(files)) {
        fprintf(stderr, "texture_packs_bench: %llu of %d files registered\n", (unsigned long long)loaded, files);
        return 1;
    }
    printf("texture packs: reload of %d files: %.1f ms\n", files, reload);
    printf("texture packs: load of %d files: %.1f ms\n", files, first);
    return 0;
}
