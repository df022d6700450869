// The four emulated controller ports: each evaluates the bindings the profiles resolve for it with its own
// binding state, follows the router through the "kiln.pad" layer, can overlay a whole virtual pad status, and is
// read once per retrace into a PADStatus. Game thread only.
#pragma once

#include "kiln/input/bindings.h"
#include "kiln/input/pad.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kiln::pad {

std::shared_ptr<const binding::BindingSet> binding_set(uint32_t port);
// Changes whenever the port's binding set is rebuilt, and never returns to an earlier value.
uint64_t binding_set_number(uint32_t port);
std::shared_ptr<const binding::BindingSet> controller_binding_set(uint64_t source);
void set_action_bindings(uint32_t port, std::vector<binding::Binding> bindings);
bool connected(uint32_t port);
const binding::State* gameplay_state(uint32_t port);

namespace detail {

// Ports are not range-checked here: callers pass 0 to 3.
void initialize();
bool read(uint32_t port, PADStatus& status);
void set_virtual_status(uint32_t port, const PADStatus* status);
void set_blocked(bool blocked);
bool blocked();
bool consume_cancellation(uint32_t port);
bool captured(uint32_t port);
uint64_t controller_source(uint32_t port);
// The ports as the process starts them; a new router needs initialize() again.
void reset_ports();

}  // namespace detail
}  // namespace kiln::pad
