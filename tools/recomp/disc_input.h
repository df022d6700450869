// The translator's input from the player's disc image: the main executable from the disc's boot record and the
// game's code modules from its files, placed where the release's layout (config/<ID>/layout.txt) says.
#pragma once

#include "tools/recomp/image.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace recomp {

// A code module named on the command line as "DISCPATH@ADDR": the disc file whose bytes load at ADDR.
struct ModuleArg {
    std::string discPath;
    uint32_t address = 0;
};

std::optional<ModuleArg> parseModuleArg(const std::string& text, std::string* err);

// The game ID of a disc image in any format (six characters, unprintable ones as "?"), or an error sentence.
std::optional<std::string> discGameId(const std::string& discPath, std::string* err);

// Where a release folder keeps the translator's configuration ("symbols.txt": id, hooks, names, address map) and
// the layout ("layout.txt").
std::string releaseConfigPath(const std::string& releaseDir);
std::string releaseLayoutPath(const std::string& releaseDir);

// The layout of a release's code: "revision N", "main START END" (the executable's code ranges) and
// "module START END [DISCPATH]" (a module's code range and, when known, its disc file), addresses in hex, end
// exclusive, "#" comments. Without main lines every text section of the executable is code.
struct Layout {
    struct Range {
        uint32_t start, end;
    };
    struct Module {
        uint32_t start, end;
        std::string discPath;
    };
    std::optional<unsigned> revision;
    std::vector<Range> main;
    std::vector<Module> modules;
};

std::optional<Layout> readLayout(const std::string& path, std::string* err);

// The disc's executable and modules as one image: the executable's sections, each module's code range as code
// and the rest of its file as data; the modules' starts and the configuration's hooks and names are discovery
// seeds. A disc of another release, a module the layout does not place, a module without a disc file, or a disc
// file that is missing or too short is an error whose sentence says what to pass.
std::optional<Image> readDiscImage(const std::string& discPath, const std::string& releaseDir,
                                   const std::vector<ModuleArg>& modules, std::string* err);

// Removes the group files "<ID>_NN.cpp" with NN >= groups that an earlier run with more groups left in outDir:
// the build compiles every generated file of the folder.
void pruneGroups(const std::string& outDir, const std::string& id, int groups);

}  // namespace recomp
