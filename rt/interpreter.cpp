// Stand-in for the interpreter until it lands: guest code without a translation stops the run, naming it.
#include "rt/interpreter.h"

#include "rt/log.h"

namespace rt {

void interpret(Ctx&, uint32_t pc) { fatal("no interpreter yet: %08X", pc); }

}  // namespace rt
