// The release records of the interpreter boot test program: the USA release carries no translated code but the
// hooks of the OS functions that tests/guest/boot/crt0.s places, so rt::dispatch interprets everything else.
// Linked in place of rt/generated/regions.cpp.
#include "rt/os_hooks.h"
#include "rt/region.h"

namespace rt {

namespace {

// tests/guest/boot/crt0.s: the entry, then one OS function every 0x20 bytes.
constexpr uint32_t kEntry = 0x80003100;
constexpr uint32_t kOSReport = 0x80003200;
constexpr uint32_t kPPCHalt = 0x80003220;
constexpr uint32_t kOSInitContext = 0x80003240;
constexpr uint32_t kOSSaveContext = 0x80003260;
constexpr uint32_t kAISrcInit = 0x80003280;
constexpr uint32_t kRealMode = 0x800032A0;
constexpr uint32_t kOSPanic = 0x800032C0;

const FuncEntry kHooks[] = {
    {kOSReport, hle_OSReport}, {kPPCHalt, hle_PPCHalt},   {kAISrcInit, hle_AISrcInit},
    {kRealMode, hle_RealMode}, {kOSPanic, hle_OSPanic},
};

// The guest-thread set-up looks the context routines up by name.
const SymEntry kSyms[] = {
    {kEntry, "_start"},           {kOSReport, "OSReport"},         {kPPCHalt, "PPCHalt"},
    {kOSInitContext, "OSInitContext"}, {kOSSaveContext, "OSSaveContext"}, {kAISrcInit, "__AI_SRC_INIT"},
    {kRealMode, "RealMode"},      {kOSPanic, "OSPanic"},           {0, nullptr},
};

const SymEntry kNoSyms[] = {{0, nullptr}};
const OrigEntry kNoOrig[] = {{0, nullptr}};
const HleOrigEntry kNoHleOrig[] = {{nullptr, nullptr}};
const CodeRange kNoCode[] = {{0, 0}};

}  // namespace

const RegionCode g_region_GKVE52 = {"GKVE52", kHooks, uint32_t(sizeof kHooks / sizeof kHooks[0]), kSyms, kNoOrig,
                                    kNoHleOrig, nullptr, 0, kNoCode};
const RegionCode g_region_GKVP52 = {"GKVP52", nullptr, 0, kNoSyms, kNoOrig, kNoHleOrig, nullptr, 0, kNoCode};
const RegionCode g_region_GKVJ71 = {"GKVJ71", nullptr, 0, kNoSyms, kNoOrig, kNoHleOrig, nullptr, 0, kNoCode};
const RegionCode* const g_regions[] = {&g_region_GKVE52, &g_region_GKVP52, &g_region_GKVJ71, nullptr};

}  // namespace rt
