// The RetroAchievements client.
#pragma once

#include <string>
#include <vector>

namespace rt::ra {

// One notification over the game: an unlock, a leaderboard result, the game's start, a login.
struct Popup {
    std::string title;
    std::string text;   // lines separated by line feeds
    std::string badge;  // the badge image's URL; empty for none
    double shownAt = -1.0;  // seconds of the time base at the first draw; below 0 until then
};

// Remembers the disc, creates the client and, when achievements are on, hashes the disc and logs in.
void init(const std::string& discPath);

// Notes the disc the player chose in the launcher.
void setDisc(const std::string& discPath);

// The client's work for one guest frame; once per retrace.
void frame();

// Queues a popup unless notifications are off; a full queue drops its oldest first.
void popup(const std::string& title, const std::string& text, const std::string& badge);

// The popup queue itself, oldest first: the popup overlay ages it and erases what has expired. Game thread only.
std::vector<Popup>& popups();

}  // namespace rt::ra
