// mkdol <in.elf> <out.dol>: turns a linked guest program of our own into a DOL, as a build step.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/dol_writer.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <in.elf> <out.dol>\n"
                             "Writes each PT_LOAD segment of a big-endian PowerPC ELF executable as a DOL section.\n",
                     argc > 0 ? argv[0] : "mkdol");
        return 1;
    }
    std::string error;
    std::vector<std::uint8_t> elf;
    if (!testsupport::readFile(argv[1], elf, error)) {
        std::fprintf(stderr, "mkdol: %s\n", error.c_str());
        return 1;
    }
    auto dol = testsupport::writeDol(elf, error);
    if (!dol) {
        std::fprintf(stderr, "mkdol: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    if (!testsupport::writeFile(argv[2], *dol, error)) {
        std::fprintf(stderr, "mkdol: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
