// The executable the translator reads (a DOL or a 32-bit big-endian ELF), its function list and the release
// configuration: for tools/recomp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace recomp {

struct Segment {
    uint32_t vaddr = 0;
    std::vector<uint8_t> bytes;  // the file's bytes only (no bss)
    bool code = false;
};

struct Image {
    std::vector<Segment> segments;
    uint32_t entry = 0;
    // ELF only: function symbols (address, size, name).
    struct Sym {
        uint32_t address, size;
        std::string name;
    };
    std::vector<Sym> funcSyms;
    // Further function entries known besides the entry point (the code modules' and the hooks'): discovery starts
    // from them too.
    std::vector<uint32_t> seeds;

    // The big-endian word at addr from the file's bytes; false outside them.
    bool word(uint32_t addr, uint32_t* out) const;
    bool inCode(uint32_t addr) const;
};

// Reads either format by its magic; a problem sentence in err when it cannot.
std::optional<Image> readImage(const std::string& path, std::string* err);
// The same from the file's bytes.
std::optional<Image> readImageData(const std::vector<uint8_t>& bytes, std::string* err);

struct FuncDef {
    uint32_t address = 0;
    uint32_t size = 0;  // 0: up to the next function
    std::string name;
};

// The lines of one of our text files: "#" comments and blank lines skipped, each line's words given to fn with
// "path:N: " for its messages; false when the file cannot be opened (err says so) or fn refuses a line (having set
// err).
bool readLines(const std::string& path, std::string* err,
               const std::function<bool(std::istringstream& words, const std::string& where)>& fn);

// "ADDR [SIZE [NAME]]" lines in hex, "#" comments.
std::optional<std::vector<FuncDef>> readFunctionList(const std::string& path, std::string* err);
bool writeFunctionList(const std::string& path, const Image& img);

struct Hook {
    uint32_t address;
    std::string name;
};

struct AddrPair {
    uint32_t usa, local;
};

struct Config {
    std::string id;
    std::optional<uint32_t> idleLoop;     // head of the scheduler's idle loop
    std::optional<uint32_t> saveContext;  // address of the scheduler's call of the save-context routine
    std::vector<Hook> hooks;
    std::vector<Hook> names;          // guest function names the runtime is told of, beside the hooks
    std::vector<AddrPair> addrMap;    // USA address -> this release's, in file order
    std::set<std::string> weakHooks;  // hooks the runtime may lack: they fall back to the untouched translation
};

// "id X", "idle_loop A", "save_context A", "hook A Name", "name A Name", "addrmap FILE" (lines "USA LOCAL" in hex,
// the path relative to the config's folder), "weak_hooks Name..."; A is hex or a function name with an optional "+off".
std::optional<Config> readConfig(const std::string& path, const std::map<std::string, uint32_t>& names,
                                 std::string* err);

}  // namespace recomp
