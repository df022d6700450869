// Our guest programs seen from the host, for the interpreter's tests and benchmark: a 32-bit big-endian ELF
// executable's loadable segments and symbols, its loading into guest memory, and child processes (qemu-ppc,
// objdump) with their standard output.
#pragma once

#include "rt/memory.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Loads guest executables and runs host tools. readElf keeps the whole file in Elf::bytes and
// records segments as offsets into it, so loadIntoGuest copies from the same object without
// reopening the file; guest memory must be set up at rt::g_base first. Apart from that, spawn
// collects a child's raw output, which wordsOf can turn into big-endian words.
extern char** environ;

namespace guestelf {

// started turns true only once the child has been waited for; status stays -1 if it did not exit
// normally, for example when a signal ended it.
struct Process {
    bool started = false;
    int status = -1;
    std::string out;
};

// Standard output captured, standard error passed through.
inline Process spawn(std::vector<std::string> args) {
    Process p;
    int fds[2];
    if (pipe(fds) != 0) return p;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must outlive the spawn call. args[0] has
    // to be a path, since posix_spawn does not search PATH.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or the read loop below would never see end of file.
    close(fds[1]);
    if (rc == 0) {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) p.out.append(buf, size_t(n));
        int st = 0;
        p.started = waitpid(pid, &st, 0) == pid;
        if (p.started && WIFEXITED(st)) p.status = WEXITSTATUS(st);
    }
    close(fds[0]);
    return p;
}

// One to three bytes left over at the end are dropped.
inline std::vector<uint32_t> wordsOf(const std::string& bytes) {
    std::vector<uint32_t> w(bytes.size() / 4);
    for (size_t i = 0; i < w.size(); ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + 4 * i);
        w[i] = uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    }
    return w;
}

struct Elf {
    std::vector<uint8_t> bytes;
    uint32_t entry = 0;
    struct Segment {
        uint32_t offset, vaddr, filesz, memsz, flags;
    };
    std::vector<Segment> segments;
    std::map<std::string, uint32_t> symbols;

    // Reads past the end of the file give 0, so a truncated header yields zero fields.
    uint32_t be32(size_t o) const {
        return o + 4 <= bytes.size() ? uint32_t(bytes[o]) << 24 | bytes[o + 1] << 16 | bytes[o + 2] << 8 | bytes[o + 3]
                                     : 0;
    }
    uint32_t be16(size_t o) const { return o + 2 <= bytes.size() ? uint32_t(bytes[o]) << 8 | bytes[o + 1] : 0; }
};

inline std::optional<Elf> readElf(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    Elf e;
    e.bytes.assign(std::istreambuf_iterator<char>(f), {});
    // 52 bytes is the size of an ELF32 header. The literal is split because the hex escape would
    // otherwise take in the E as another digit.
    if (e.bytes.size() < 52 || memcmp(e.bytes.data(), "\x7F" "ELF\x01\x02", 6) != 0) return std::nullopt;
    e.entry = e.be32(24);
    const uint32_t phoff = e.be32(28), shoff = e.be32(32);
    const uint32_t phnum = e.be16(44), shnum = e.be16(48);
    for (uint32_t i = 0; i < phnum; ++i) {
        const size_t p = phoff + 32 * i;
        // Type 1 is PT_LOAD; other program headers are skipped.
        if (e.be32(p) == 1) e.segments.push_back({e.be32(p + 4), e.be32(p + 8), e.be32(p + 16), e.be32(p + 20), e.be32(p + 24)});
    }
    for (uint32_t i = 0; i < shnum; ++i) {
        const size_t s = shoff + 40 * i;
        if (e.be32(s + 4) != 2) continue;  // SHT_SYMTAB
        const uint32_t symOff = e.be32(s + 16), symSize = e.be32(s + 20);
        // The symbol table's link field is the index of the section holding its names.
        const size_t strHdr = shoff + 40 * e.be32(s + 24);
        const uint32_t strOff = e.be32(strHdr + 16);
        for (uint32_t o = 0; o + 16 <= symSize; o += 16) {
            const uint32_t name = e.be32(symOff + o);
            const char* n = reinterpret_cast<const char*>(e.bytes.data() + strOff + name);
            // Unnamed symbols are skipped; of several with the same name, the last one wins.
            if (*n) e.symbols[n] = e.be32(symOff + o + 4);
        }
    }
    return e;
}

// Copies the segments into MEM1 and zeroes what the file leaves out; false when one lies outside MEM1.
inline bool loadIntoGuest(const Elf& e) {
    for (const Elf::Segment& s : e.segments) {
        // The 64-bit sum cannot wrap, and filesz must not exceed memsz or the memset length below
        // would underflow. Segments before a rejected one have already been copied.
        if (!rt::physPtr(s.vaddr, s.memsz) || s.offset + uint64_t(s.filesz) > e.bytes.size() || s.filesz > s.memsz)
            return false;
        memcpy(rt::g_base + s.vaddr, e.bytes.data() + s.offset, s.filesz);
        memset(rt::g_base + s.vaddr + s.filesz, 0, s.memsz - s.filesz);
    }
    return true;
}

}  // namespace guestelf
