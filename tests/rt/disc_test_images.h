// The disc tests' own images: contents that show misplaced bytes, the standard test disc, and files in a
// temporary folder.
#pragma once

#include "tests/support/disc_writers.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace disctest {

using testsupport::Bytes;
namespace fs = std::filesystem;

// The build names the folder: with the compiler cache, __FILE__ is a path relative to the build folder.
inline const fs::path kData = CVN_RT_TEST_DATA;

// Incompressible bytes, different for every seed.
inline Bytes randomBytes(size_t n, uint32_t seed) {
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

// Compressible bytes that still differ along the way.
inline Bytes textBytes(size_t n, uint32_t seed) {
    static const char* words[] = {"hangar ", "mission ", "craft ", "select ", "radar ", "l05 ", "\n"};
    Bytes b;
    for (uint32_t i = 0; b.size() < n; i++) {
        const std::string w = words[(i * 7 + seed + i / 13) % 7];
        b.insert(b.end(), w.begin(), w.end());
        if (i % 50 == 0) b.push_back(uint8_t('0' + (i / 50 + seed) % 10));
    }
    b.resize(n);
    return b;
}

inline std::vector<testsupport::JunkVector> junkVectors() {
    std::vector<testsupport::JunkVector> v;
    std::string error;
    EXPECT_TRUE(testsupport::readJunkVectors(kData / "disc_junk.bin", v, error)) << error;
    return v;
}

// About 4 MiB: random and text files, a 256 KiB file of zeros, a level pack, every junk vector after the files,
// zeros to the end.
inline testsupport::Iso standardIso() {
    testsupport::IsoSpec spec;
    spec.files.push_back({"Anvis2/random.bin", randomBytes(300 * 1024 + 17, 1)});
    spec.files.push_back({"Anvis2/zeros.bin", Bytes(256 * 1024, 0)});
    spec.files.push_back({"Anvis2/text.txt", textBytes(200 * 1024 + 3, 2)});
    testsupport::addLevelPack(spec, "A",
                              {{"l01", randomBytes(20 * 1024, 3)}, {"l02", textBytes(5000, 4)}, {"l22", randomBytes(999, 5)}});
    Bytes mixed = textBytes(60 * 1024, 6);
    const Bytes noise = randomBytes(40 * 1024, 7);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    spec.files.push_back({"movie/intro.thp", mixed});
    spec.junk = junkVectors();
    spec.minSize = 4u << 20;
    return testsupport::makeIso(spec);
}

inline const testsupport::PlacedFile& placed(const testsupport::Iso& iso, const std::string& path) {
    for (const auto& f : iso.files)
        if (f.path == path) return f;
    ADD_FAILURE() << "no " << path;
    return iso.files.front();
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "cvn_disc_XXXXXX").string();
        path = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string write(const std::string& name, const Bytes& bytes) const {
        const fs::path p = path / name;
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p.string();
    }
    fs::path path;
};

}  // namespace disctest
