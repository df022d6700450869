// The bindings of a controller the player has not rebound, chosen by its SDL gamepad type from fixed tables in the
// style of the console SDK's pad interface; the converter from those tables into a profile also serves older
// configuration files. Game thread only.
#pragma once

#include "kiln/input/pad.h"
#include "kiln/input/profiles.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kiln::pad {

inline constexpr uint32_t kNoNativeButton = 0xFFFFFFFFu;

extern const PADButtonMapping g_defaultButtonsStandard[12];
extern const PADButtonMapping g_defaultButtonsXBox360[12];
extern const PADButtonMapping g_defaultButtonsGamecube[12];
extern const PADButtonMapping g_defaultButtonsNSOGamecube[12];
extern const PADButtonMapping g_defaultButtonsProCon[12];
extern const PADAxisMapping g_defaultAxes[10];

// The control of a pad axis 0..9; 0 above.
uint64_t control_for_pad_axis(uint32_t padAxis);

namespace detail {

std::vector<binding::Binding> default_pad_bindings(uint64_t source);
void convert(Profile& profile, const PADButtonMapping* buttons, const PADAxisMapping* axes, bool addUnmapped);
// Without an input only the control's entry is made: an explicit absence of bindings.
void add(Profile& profile, uint64_t control, std::optional<binding::PhysicalInput> input, float scale);

}  // namespace detail
}  // namespace kiln::pad
