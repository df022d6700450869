#include "rt/input/input.h"

namespace rt::input {

// Every port reads as a neutral pad until controllers are routed.
void init(bool) {}

}  // namespace rt::input
