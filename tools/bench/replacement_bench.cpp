// Texture replacement for developers: the start-up scan of a pack of 10,000 small DDS files into the registry in
// ms, and content-key lookups per second on hits in the cache of chosen textures, on the first Vulkan adapter
// (lavapipe here). Run by hand (build/tools/bench/replacement_bench; CVN_BENCH_QUICK=1 for its smallest run).
#include "kiln/texture/dds.h"
#include "kiln/texture/gx_formats.h"
#include "kiln/texture/texture_replacement.h"
#include "tools/bench/bench_size.h"
#include "tools/bench/kiln_bench_layer.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rep = kiln::gfx::texture_replacement;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void bench_scan(const fs::path& pack) {
    const int files = bench::sized(10000, 50);
    const std::vector<uint8_t> rgba(8 * 8 * 4, 0x55);
    const kiln::ByteBuffer file = kiln::gfx::dds::encode_rgba8_dds(8, 8, rgba);
    for (int i = 0; i < files; ++i) {
        const fs::path folder = pack / fmt::format("set{:02}", i % 50);
        fs::create_directories(folder);
        std::ofstream(folder / fmt::format("tex1_8x8_{:016x}_6.dds", i + 1), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), file.size());
    }
    rep::testing::set_workers_paused(true);  // the scan alone, not the thumbnails it queues
    const auto start = Clock::now();
    const auto group = kiln::texture::load_replacement_directory(pack, {});
    std::printf("scan of %zu files: %.1f ms\n", group.registrations.size(), ms_since(start));
    rep::testing::set_workers_paused(false);
    kiln::texture::unregister_replacements(group);
}

void bench_lookups() {
    const uint32_t keyCount = bench::sized(1000u, 10u);
    static const std::vector<uint8_t> rgba(16 * 16 * 4, 0x33);
    std::vector<kiln::texture::TextureSourceKey> keys;
    for (uint32_t i = 0; i < keyCount; ++i) {
        keys.push_back({i + 1, 0, 16, 16, GX_TF_RGBA8, false});
        kiln::texture::register_replacement(keys.back(), {rgba.data(), rgba.size(), 16, 16, 1, GX_TF_RGBA8_PC, ""},
                                            {});
    }
    GXTexObj_ obj{};
    obj.image0 = 0xFFFFFFFF;
    for (const auto& key : keys) rep::find_source_replacement(obj, key);  // builds and caches each once
    const uint32_t rounds = bench::sized(1000u, 10u);
    const auto start = Clock::now();
    uint64_t hits = 0;
    for (uint32_t r = 0; r < rounds; ++r) {
        for (const auto& key : keys) hits += rep::find_source_replacement(obj, key)->texture != nullptr;
    }
    const double seconds = ms_since(start) / 1000;
    std::printf("content lookups: %.2f million per second (%llu hits)\n", double(hits) / seconds / 1e6,
                static_cast<unsigned long long>(hits));
}

}  // namespace

int main() {
    kiln_bench::Layer layer("replacement_bench");
    if (!layer.up()) return 1;
    const fs::path pack = fs::temp_directory_path() / fmt::format("replacement_bench_pack_{}", getpid());
    bench_scan(pack);
    fs::remove_all(pack);
    bench_lookups();
    rep::shutdown();
    return 0;
}
