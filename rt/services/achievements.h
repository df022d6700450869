// The RetroAchievements client.
#pragma once

#include <string>

namespace rt::ra {

// Remembers the disc, creates the client and, when achievements are on, hashes the disc and logs in.
void init(const std::string& discPath);

// Notes the disc the player chose in the launcher.
void setDisc(const std::string& discPath);

// The client's work for one guest frame; once per retrace.
void frame();

}  // namespace rt::ra
