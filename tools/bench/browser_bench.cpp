// The file browser for developers: opening a folder of 2,000 entries that holds 50 tiny disc images in each format
// (.iso, .gcm, .ciso, .rvz, .wia), each read by the disc check, besides other files and subfolders; in ms, the
// mean of several opens. Run by hand (build/tools/browser_bench; CVN_BENCH_QUICK=1 for its smallest run).
#include "rt/menu/menu_internal.h"
#include "tests/support/disc_writers.h"
#include "tools/bench/bench_size.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::Bytes;

void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// One 32 KiB block holding a disc header the check takes.
Bytes headerImage() {
    Bytes b(0x8000, 0);
    memcpy(b.data(), "GKVE52", 6);
    testsupport::putBe32(b, 0x1C, 0xC2339F3D);
    const char title[] = "Anvaris bench disc";
    memcpy(b.data() + 0x20, title, sizeof title - 1);
    return b;
}

}  // namespace

int main() {
    const int perFormat = bench::sized(50, 2), entries = bench::sized(2000, 40), opens = bench::sized(5, 1);
    char pattern[] = "/tmp/cvn_browser_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path root = pattern;

    const Bytes iso = headerImage();
    testsupport::WiaOptions rvz, wia;
    wia.rvz = false;
    wia.compression = 0;
    const Bytes images[] = {iso, iso, testsupport::makeCiso(iso, {}), testsupport::makeWia(iso, rvz),
                            testsupport::makeWia(iso, wia)};
    const char* extensions[] = {".iso", ".gcm", ".ciso", ".rvz", ".wia"};
    int made = 0;
    for (int f = 0; f < 5; ++f)
        for (int i = 0; i < perFormat; ++i, ++made)
            writeFile(root / ("disc" + std::to_string(i) + extensions[f]), images[f]);
    // The rest: a third folders, the others files the browser leaves out.
    for (int i = 0; made < entries; ++i, ++made) {
        if (i % 3 == 0)
            fs::create_directory(root / ("folder" + std::to_string(i)));
        else
            writeFile(root / ("notes" + std::to_string(i) + ".txt"), Bytes(64, 'n'));
    }

    rt::gfx::s_browseMode = rt::gfx::kBrowseDisc;
    rt::gfx::browseOpen(root.string());  // warms the page cache the opens below read through
    const auto start = Clock::now();
    for (int i = 0; i < opens; ++i) rt::gfx::browseOpen(root.string());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / opens;

    size_t usable = 0;
    for (const rt::gfx::BrowseEntry& e : rt::gfx::s_browseList) usable += e.usable ? 1 : 0;
    fs::remove_all(root);
    if (usable != size_t(5 * perFormat)) {
        fprintf(stderr, "browser_bench: %zu of %d images usable\n", usable, 5 * perFormat);
        return 1;
    }
    printf("browser: open of %d entries with %d disc images: %.2f ms\n", entries, 5 * perFormat, ms);
    return 0;
}
