// The achievement popups: see menu_internal.h.
#include "rt/menu/menu_internal.h"
