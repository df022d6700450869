#include "rt/services/achievements.h"

namespace rt::ra {

// The client is not brought up yet.
void init(const std::string&) {}

void setDisc(const std::string&) {}

void frame() {}

}  // namespace rt::ra
