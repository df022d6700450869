// The release records. This build carries no translated code yet: each release is known by its id alone, so
// discs are recognised and a boot stops with a clear message instead of running untranslated code.
#include "rt/region.h"

namespace rt {

namespace {

const SymEntry kNoSyms[] = {{0, nullptr}};
const OrigEntry kNoOrig[] = {{0, nullptr}};
const HleOrigEntry kNoHleOrig[] = {{nullptr, nullptr}};
const CodeRange kNoCode[] = {{0, 0}};

}  // namespace

const RegionCode g_region_GKVE52 = {"GKVE52", nullptr, 0, kNoSyms, kNoOrig, kNoHleOrig, nullptr, 0, kNoCode};
const RegionCode g_region_GKVP52 = {"GKVP52", nullptr, 0, kNoSyms, kNoOrig, kNoHleOrig, nullptr, 0, kNoCode};
const RegionCode g_region_GKVJ71 = {"GKVJ71", nullptr, 0, kNoSyms, kNoOrig, kNoHleOrig, nullptr, 0, kNoCode};
const RegionCode* const g_regions[] = {&g_region_GKVE52, &g_region_GKVP52, &g_region_GKVJ71, nullptr};

}  // namespace rt
