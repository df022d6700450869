// The per-frame overlay pass: see menu_internal.h.
#include "rt/menu/menu_internal.h"
