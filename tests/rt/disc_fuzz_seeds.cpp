// Writes the disc fuzz target's seed corpus: a small image of every format, made from one small ISO.
// Usage: disc_fuzz_seeds <output folder> <folder of disc_junk.bin>
#include "tests/support/disc_writers.h"
#include "tests/support/dol_writer.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace testsupport;

// Builds one small ISO in memory from a minimal executable, repeating text, a level pack and two
// junk vectors, then encodes it as CISO, WIA and RVZ. Each encoding goes to its own file in the
// output folder, named after its format. Wrong usage returns 2, a failed read or write 1.
int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <output folder> <data folder>\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    std::vector<JunkVector> junk;
    std::string error;
    if (!readJunkVectors(std::string(argv[2]) + "/disc_junk.bin", junk, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Two vectors are enough to exercise junk runs and keep every seed small.
    junk.resize(2);
    IsoSpec spec;
    spec.dol = minimalDol(0x200, 0x40);
    Bytes text;
    // The modulus 15 is the phrase's length with its trailing space, so the terminating NUL is
    // never copied.
    for (int i = 0; text.size() < 0x3000; i++) text.push_back(uint8_t("anvaris hangar "[i % 15]));
    spec.files.push_back({"Anvis2/a.bin", text});
    addLevelPack(spec, "A", {{"l01", Bytes(0x300, 0x5A)}});
    spec.fileAlign = 0x800;
    spec.junk = junk;
    const Iso iso = makeIso(spec);

    WiaOptions rvz;
    rvz.chunkSize = 0x8000;
    // Uses the spans makeIso placed, since they carry disc offsets.
    rvz.junk = iso.junk;
    // Copied after chunk size and junk are set, so both carry over.
    WiaOptions rvzPlain = rvz;
    rvzPlain.compression = 0;
    rvzPlain.packAll = true;
    rvzPlain.maxLiteral = 0x400;
    WiaOptions wia;
    wia.rvz = false;
    wia.chunkSize = 0x8000;
    WiaOptions wiaPlain = wia;
    wiaPlain.compression = 0;
    const std::vector<std::pair<std::string, Bytes>> seeds = {
        {"iso", iso.bytes},
        {"ciso", makeCiso(iso.bytes, {0x800, {0, 2}, 0})},
        {"wia_none", makeWia(iso.bytes, wiaPlain)},
        {"wia_zstd", makeWia(iso.bytes, wia)},
        {"rvz_none", makeWia(iso.bytes, rvzPlain)},
        {"rvz_zstd", makeWia(iso.bytes, rvz)},
    };
    for (const auto& [name, bytes] : seeds) {
        // The first failure ends the run; seeds already written stay.
        if (!writeFile(out + "/" + name, bytes, error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
