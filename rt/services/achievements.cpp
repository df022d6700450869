#include "rt/services/achievements.h"

#include "rt/settings.h"

namespace rt::ra {
namespace {

// Two screens of three: enough to queue a burst of unlocks without letting a flood grow without bound.
constexpr size_t kMaxPopups = 6;

std::vector<Popup> s_popups;

}  // namespace

// The client is not brought up yet.
void init(const std::string&) {}

void setDisc(const std::string&) {}

void frame() {}

void popup(const std::string& title, const std::string& text, const std::string& badge) {
    if (!settings::get().ra_notifications) return;
    while (s_popups.size() >= kMaxPopups) s_popups.erase(s_popups.begin());
    s_popups.push_back(Popup{title, text, badge, -1.0});
}

std::vector<Popup>& popups() { return s_popups; }

}  // namespace rt::ra
