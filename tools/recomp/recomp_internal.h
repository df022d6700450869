// What the translator's parts share (tools/recomp): the program being translated and its functions, the text
// helpers every part writes with, function discovery and the translation that the command line runs.
#pragma once

#include "rt/interp_decode.h"
#include "tools/recomp/image.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace recomp {

using namespace rt::interp;

inline std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// printf into a string of any length (a poll that holds many registers runs to several kilobytes).
inline std::string fmt(const char* f, ...) {
    va_list ap, again;
    va_start(ap, f);
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, f, ap);
    va_end(ap);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) vsnprintf(out.data(), out.size() + 1, f, again);
    va_end(again);
    return out;
}

struct Func {
    uint32_t start = 0, end = 0;
    std::string name;
    const Hook* hook = nullptr;
    std::string interpWhy;  // not empty: left to the interpreter
    std::set<uint32_t> reached;
    std::set<uint32_t> labels;
    std::map<uint32_t, std::vector<uint32_t>> tables;  // bctr address -> the table's entries
    std::set<uint32_t> externalTargets;               // branches out of the body to no function entry
};

struct Program {
    const Image* img = nullptr;
    Config cfg;
    std::map<uint32_t, Func> funcs;
    std::vector<std::string> notes;
    bool cacheRegisters = true;
    bool annotate = false;  // each instruction's disassembly as a comment above its form

    bool isEntry(uint32_t a) const { return funcs.count(a) != 0; }
    bool translated(uint32_t a) const {
        auto it = funcs.find(a);
        return it != funcs.end() && (it->second.interpWhy.empty() || it->second.hook);
    }
};

inline uint32_t branchTarget(uint32_t pc, uint32_t w) {
    const Op op = decode(w);
    if (op == Op::B) return ((w & 2) ? 0 : pc) + liDisp(w);
    return ((w & 2) ? 0 : pc) + bdDisp(w);
}

inline std::string R(uint32_t n) { return fmt("ctx.gpr[%u]", n); }
inline std::string K(uint32_t v) { return fmt("0x%Xu", v); }
inline std::string base(uint32_t a) { return a ? R(a) : std::string("0u"); }
inline std::string fnName(uint32_t a) { return fmt("f_%08X", a); }

// Function discovery (discovery.cpp).
// Which instructions of the body run, the labels they branch to and the table jumps; in discovery mode the
// targets that begin new functions go to newEntries.
void analyse(Program& p, Func& f, std::set<uint32_t>* newEntries);
// Each function's end: the next function's start, its code segment's end, or its listed size.
void setEnds(Program& p, const std::map<uint32_t, uint32_t>& sizes);
// Entry point, call targets, and the targets of branches that leave a function for no known entry, to a fixed
// point; the function's size is then up to its last instruction that runs.
void discover(Program& p);

// The translation of the program's functions into group files and the release record (groups.cpp).
int translate(const Image& img, const Config& cfg, const std::vector<FuncDef>* list, const std::string& outDir,
              int groups, int groupInsns, bool prune, bool progress, bool annotate, bool plain, const std::string& reportPath);

}  // namespace recomp
