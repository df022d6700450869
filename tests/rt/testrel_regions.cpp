// The release list of the translated test program: the USA record is the one the translator wrote for our guest
// program (tests/guest/recomp/testrel.cfg); the European and Japanese releases are known by their ids alone, as in
// a build without their code. Linked in place of rt/generated/regions.cpp.
#include "rt/region.h"

namespace rt {

namespace {

const SymEntry kNoSyms[] = {{0, nullptr}};
const OrigEntry kNoOrig[] = {{0, nullptr}};
const HleOrigEntry kNoHleOrig[] = {{nullptr, nullptr}};
const CodeRange kNoCode[] = {{0, 0}};

}  // namespace

const RegionCode g_region_GKVP52 = {"GKVP52", nullptr, 0, kNoSyms, kNoOrig, kNoHleOrig, nullptr, 0, kNoCode};
const RegionCode g_region_GKVJ71 = {"GKVJ71", nullptr, 0, kNoSyms, kNoOrig, kNoHleOrig, nullptr, 0, kNoCode};
const RegionCode* const g_regions[] = {&g_region_GKVE52, &g_region_GKVP52, &g_region_GKVJ71, nullptr};

}  // namespace rt
