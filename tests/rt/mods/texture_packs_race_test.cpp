// The packs' lookups from another thread (as the prompt banner makes them on the GX worker) while the main thread
// reloads, hides and shows the packs: each answer is one of the two the test allows, and the ThreadSanitizer
// builds of this test see no race.
#include "kiln/texture/texture_replacement.h"
#include "rt/mods/texture_packs.h"
#include "rt/settings.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

TEST(PacksRace, LookupsOnAnotherThreadSeeWholeSetsWhileReloadsRebuildThem) {
    testsupport::TempDir tmp("cvn_packs_race");
    ASSERT_FALSE(tmp.path().empty());
    const fs::path root = tmp.path() / "textures";
    constexpr int kTextures = 12;
    for (int i = 0; i < kTextures; ++i) {
        char name[64];
        snprintf(name, sizeof name, "tex1_8x8_%016x_6.png", i + 1);
        fs::create_directories(root / "GKVE52" / (i % 2 ? "a" : "b"));
        std::ofstream(root / "GKVE52" / (i % 2 ? "a" : "b") / name) << "x";
    }
    fs::create_directories(root / "Marked" / "sub");
    std::ofstream(root / "Marked" / "sub" / "all.txt");
    std::ofstream(root / "Marked" / "Banner.dds") << "x";
    const std::string banner = (root / "Marked" / "Banner.dds").string();
    setenv("CVN_TEXTURES_DIR", root.c_str(), 1);
    rt::settings::get() = {};
    rt::settings::get().prefetch_textures = false;
    // PNG names: the registry queues no thumbnail loads for them, so only the test's two threads run.
    rt::mods::texturesInit();
    ASSERT_EQ(rt::mods::loadedTextureCount(), uint64_t{kTextures});
    ASSERT_EQ(rt::mods::findPackFile("banner.DDS"), banner);

    std::atomic<bool> stop{false};
    std::atomic<int> lookups{0}, wrongCounts{0}, wrongPaths{0};
    std::thread worker([&] {
        while (!stop.load()) {
            const uint64_t count = rt::mods::loadedTextureCount();
            wrongCounts += count != 0 && count != kTextures;
            const std::string path = rt::mods::findPackFile("banner.dds");
            wrongPaths += !path.empty() && path != banner;
            ++lookups;
        }
    });
    for (int i = 0; i < 60; ++i) {
        rt::mods::reloadTextures();
        if (i % 3 == 0) rt::mods::toggleTexturesShown();
        if (i % 7 == 0) rt::mods::setTexturesEnabled(i % 2 == 0);
        if (i % 7 == 0) rt::mods::setTexturesEnabled(true);
    }
    // The worker has looked at least once after the last reload.
    for (const int seen = lookups.load(); lookups.load() < seen + 2;) std::this_thread::yield();
    stop = true;
    worker.join();
    EXPECT_EQ(wrongCounts.load(), 0);
    EXPECT_EQ(wrongPaths.load(), 0);
    EXPECT_EQ(rt::mods::loadedTextureCount(), uint64_t{kTextures});
    rt::mods::detail::reset();
    kiln::texture::clear_replacements();
    unsetenv("CVN_TEXTURES_DIR");
}

}  // namespace
