// xxHash for the layer's long keys and data (pipeline keys, texture data): its XXH3 entry points, taken through the
// library's run-time dispatch where the library has one. The dispatch picks the widest vector unit the processor
// has (AVX2 on current desktop and handheld processors) where the plain entry points keep to the SSE2 every x86-64
// processor has; the values are the same, and a 2.7 KB pipeline key hashes in about half the time or less.
#pragma once

#include <xxhash.h>

#if CVN_XXH_DISPATCH
#include <xxh_x86dispatch.h>
#endif
