// The synthetic player's disc of the translator's disc tests: our guest program hello as the main executable and
// two code modules of our own (tests/guest/recomp/module_a.s, module_b.s) as disc files, with the release folder
// that describes them (game ID RDSC01). For the tests and for the build-time translation of the same disc.
#pragma once

#include "tests/support/disc_writers.h"
#include "tests/support/dol_writer.h"
#include "tools/recomp/image.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace recompdisc {

using testsupport::Bytes;

inline constexpr uint32_t kModA = 0x7FC00000, kModB = 0x7FD88000;

inline std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%08X", v);
    return b;
}

// The first code segment of a program.
inline const recomp::Segment* code(const recomp::Image& img) {
    for (const recomp::Segment& s : img.segments)
        if (s.code) return &s;
    return nullptr;
}

struct Programs {
    recomp::Image hello, modA, modB;
    Bytes dol;
    Bytes fileA, fileB;  // the modules' disc files: A its code, B its code and data behind it
    uint32_t hooked = 0;  // module A's function that nothing calls, hooked by the release

    uint32_t mainStart() const { return code(hello)->vaddr; }
    uint32_t mainEnd() const { return uint32_t(code(hello)->vaddr + code(hello)->bytes.size()); }
    uint32_t codeEndB() const { return uint32_t(kModB + code(modB)->bytes.size()); }
};

inline std::optional<Programs> load(const std::string& guestDir, std::string* err) {
    Programs p;
    for (auto [img, name] : {std::pair{&p.hello, "hello"}, {&p.modA, "recomp_module_a"}, {&p.modB, "recomp_module_b"}}) {
        auto read = recomp::readImage(guestDir + "/" + name + ".elf", err);
        if (!read || !code(*read)) return std::nullopt;
        *img = std::move(*read);
    }
    if (!testsupport::readFile(guestDir + "/hello.dol", p.dol, *err)) return std::nullopt;
    p.fileA = code(p.modA)->bytes;
    p.fileB = code(p.modB)->bytes;
    for (int i = 0; i < 200; ++i) p.fileB.push_back(uint8_t("data behind the code "[i % 21]));
    for (const auto& s : p.modA.funcSyms)
        if (s.name == "a_hooked") p.hooked = s.address;
    return p;
}

// The layout: the executable's code range, module A with its disc file, module B with moduleBPath (or none).
inline std::string layoutText(const Programs& p, const std::string& moduleBPath) {
    return "revision 0\nmain " + hex(p.mainStart()) + " " + hex(p.mainEnd()) + "\nmodule " + hex(kModA) + " " +
           hex(uint32_t(kModA + p.fileA.size())) + " modules/a.bin\nmodule " + hex(kModB) + " " + hex(p.codeEndB()) +
           (moduleBPath.empty() ? "" : " " + moduleBPath) + "\n";
}

// A release folder for the game ID RDSC01 that hooks module A's uncalled function as TestHook.
inline void writeRelease(const std::filesystem::path& dir, const Programs& p, const std::string& layout) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "symbols.txt") << "id RDSC01\nhook " << hex(p.hooked) << " TestHook\n";
    std::ofstream(dir / "layout.txt") << layout;
}

// The disc as an ISO image: the executable, both modules, a file too short to be a module and a text file.
inline Bytes discImage(const Programs& p, const std::string& id = "RDSC01", uint8_t revision = 0) {
    testsupport::IsoSpec spec;
    spec.gameId = id;
    spec.revision = revision;
    spec.dol = p.dol;
    spec.files.push_back({"modules/a.bin", p.fileA});
    spec.files.push_back({"modules/b.bin", p.fileB});
    spec.files.push_back({"Anvis2/short.bin", Bytes(16, 0x60)});
    std::string text;
    while (text.size() < 5000) text += "hangar mission craft select radar\n";
    spec.files.push_back({"Anvis2/text.txt", Bytes(text.begin(), text.end())});
    return testsupport::makeIso(spec).bytes;
}

}  // namespace recompdisc
