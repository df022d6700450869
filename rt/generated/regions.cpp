// The release records. A release translated from the player's disc (rt/generated/<ID>/, CVN_HAS_<ID>) brings its
// own record; every other release is known by its id alone, so its discs are recognised and a boot stops with a
// clear message instead of running untranslated code.
#include "rt/region.h"

namespace rt {

namespace {

[[maybe_unused]] const SymEntry kNoSyms[] = {{0, nullptr}};
[[maybe_unused]] const OrigEntry kNoOrig[] = {{0, nullptr}};
[[maybe_unused]] const HleOrigEntry kNoHleOrig[] = {{nullptr, nullptr}};
[[maybe_unused]] const CodeRange kNoCode[] = {{0, 0}};

}  // namespace

#ifndef CVN_HAS_GKVE52
const RegionCode g_region_GKVE52 = {"GKVE52", nullptr, 0, kNoSyms, kNoOrig, kNoHleOrig, nullptr, 0, kNoCode};
#endif
#ifndef CVN_HAS_GKVP52
const RegionCode g_region_GKVP52 = {"GKVP52", nullptr, 0, kNoSyms, kNoOrig, kNoHleOrig, nullptr, 0, kNoCode};
#endif
#ifndef CVN_HAS_GKVJ71
const RegionCode g_region_GKVJ71 = {"GKVJ71", nullptr, 0, kNoSyms, kNoOrig, kNoHleOrig, nullptr, 0, kNoCode};
#endif
const RegionCode* const g_regions[] = {&g_region_GKVE52, &g_region_GKVP52, &g_region_GKVJ71, nullptr};

}  // namespace rt
