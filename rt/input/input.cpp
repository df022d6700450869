#include "rt/input/input.h"

namespace rt::input {

// Every port reads as a neutral pad until controllers are routed.
void init(bool) {}

// No host input yet: the ports keep their neutral state.
void poll() {}

}  // namespace rt::input
