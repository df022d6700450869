// The pad layer's older binary configuration files ("controller_ports.dat", "keyboard_bindings.dat" and one
// ".controller" file per controller), imported into the profile store once, on the run that creates input.json.
// Game thread only.
#pragma once

#include "kiln/input/profiles.h"

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

namespace kiln::pad {

struct LegacyMigration {
    std::array<bool, 4> keyboard{};  // the port's keyboard record was marked enabled
    std::array<std::optional<ControllerIdentity>, 4> controllers;  // assigned explicitly by the ports file
};

namespace detail {

// Adds what the files hold to the store; consumed lists the files imported whole, which may go once input.json
// holds them. A file that cannot be read, or holds a record that could not be read, stays.
void migrate_legacy(const std::filesystem::path& folder, std::vector<std::filesystem::path>& consumed,
                    LegacyMigration& migration);

}  // namespace detail
}  // namespace kiln::pad
