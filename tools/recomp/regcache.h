// Keeping a translated function's guest registers in host locals: for tools/recomp.
#pragma once

#include <cstdint>
#include <string>

namespace recomp {

// The function's text with its general registers (but r1), floating-point registers, CR fields, CTR and XER's SO bit
// held in locals between the points where the context must be whole: before every routine or guest function that
// takes the context (read again after it), before every return and at the end. Guest stores go through byte
// pointers, which the host compiler must assume can change any context field, so without this every register
// would be stored and loaded again around each of them. For the same reason the accesses take g_base and g_watch
// from locals too (rt::Held), read again wherever the registers are. A text it cannot read with certainty comes
// back unchanged.
//
// The floating-point registers in lazy (a bit per register) are held whatever the text names, and may have
// their doubles left behind by the text: it keeps the register's single in its own float local fsN and sets
// stN (declared here) while the doubles lag (rt::rc::settle). Their write-back settles them first; reading them
// again clears stN.
std::string cacheRegisters(const std::string& fn, uint32_t lazy = 0);

// An instruction's text with its memory accesses marked with what the CR fields hold there when it is known to be
// a compare of registers or constants ("N=value;" per field, value as the context would get it, "" when none):
// the register pass then has such an access write those fields from the compare, not from locals that the code
// would otherwise keep for it alone. Unmarked accesses write every field's local.
std::string markKnownFields(const std::string& lines, const std::string& fields);

// What an instruction's text writes of what the register pass holds: the general and floating-point registers
// (bit N for rN and fN); CR fields, CTR, XER's SO and CA (Writes::kCtr and the rest, bit N for field N); and
// whether it calls a routine around which the register pass writes the held registers back and reloads them.
struct Writes {
    static constexpr uint32_t kCtr = 1u << 8, kSo = 1u << 9, kCa = 1u << 10;
    uint32_t gprs = 0, fprs = 0, others = 0;
    bool flushes = false;
};
Writes registerWrites(const std::string& text);

// An instruction's text with its memory accesses marked with what may differ from the context there (written
// since the last reload, as Writes gives it): an access that leaves main memory writes back only those.
std::string markDirty(const std::string& lines, const Writes& dirty);

// A group file's text said shorter, compiling to the same code: a function's write-back macros that repeat the
// previous function's stay defined instead of being undefined and defined again, indentation is one space, a zero
// constant is 0u, and the shapes the emitter writes most (the entry trace, compares, accesses, back edges and their
// cold paths, calls between the write-back and the reload, each held register's write-back and reload ...) are
// said by rt/recomp_support.h's short macros, which expand to the very text they stand for; a function's repeated
// write-backs of known CR fields are named once ahead of it (CVN_K<n>). Text of any other shape stays as it is.
std::string compactGroup(const std::string& text);

}  // namespace recomp
