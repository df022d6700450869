/*
 * Applies a name, a priority and optionally a CPU set to the calling thread. The first thread that
 * asks for pinning picks the cache domain from the CPU it is running on, using the cache
 * description under /sys. The outcome is kept under sDomainMutex, and later threads that ask are
 * given the same CPUs. Parsing and the search take their input as arguments and touch no shared
 * state.
 */
#include "kiln/core/thread.h"

#include <SDL3/SDL.h>
#include <pthread.h>

#include <charconv>
#include <fstream>
#include <mutex>

namespace kiln::thread {
namespace detail {
namespace {

// The number of CPUs a glibc cpu_set_t can hold; higher numbers are not looked up in the mask.
constexpr uint32_t kMaxCpus = 1024;

// A missing or unreadable file gives an empty string, which find_cache_domain treats as an absent
// entry.
std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

// Takes the leading digits off the text: "0-3" yields 0 and leaves "-3". On failure the text is
// left as it was.
bool parse_number(std::string_view& text, uint32_t& value) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc()) return false;
    text.remove_prefix(static_cast<size_t>(result.ptr - text.data()));
    return true;
}

}  // namespace

std::optional<std::vector<CpuRange>> parse_cpu_list(std::string_view text) {
    std::vector<CpuRange> ranges;
    while (true) {
        const auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        CpuRange range{};
        if (!parse_number(item, range.first)) return std::nullopt;
        // A single number is a range of one, so "8" becomes 8 to 8.
        range.last = range.first;
        if (!item.empty() && item.front() == '-') {
            item.remove_prefix(1);
            if (!parse_number(item, range.last) || range.last < range.first) return std::nullopt;
        }
        // Leftover characters, as in "3x", reject the whole list. So do empty text and a trailing
        // comma, which leave an item without digits.
        if (!item.empty()) return std::nullopt;
        ranges.push_back(range);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return ranges;
}

std::optional<CacheDomain> find_cache_domain(const std::string& cpuRoot, int cpu, const cpu_set_t& mask) {
    if (cpu < 0) return std::nullopt;
    const std::string cacheRoot = cpuRoot + std::to_string(cpu) + "/cache";
    std::optional<CacheDomain> best;
    uint32_t bestLevel = 0;
    for (int index = 0; index < 32; ++index) {
        const std::string folder = cacheRoot + "/index" + std::to_string(index);
        const std::string levelText = first_line(folder + "/level");
        const std::string type = first_line(folder + "/type");
        const std::string list = first_line(folder + "/shared_cpu_list");
        if (levelText.empty() || type.empty() || list.empty()) continue;
        if (type != "Data" && type != "Unified") continue;
        std::string_view levelView(levelText);
        uint32_t level = 0;
        // Only a strictly higher level replaces the best so far, so the first of two equal levels
        // wins.
        if (!parse_number(levelView, level) || level <= bestLevel) continue;
        const auto ranges = parse_cpu_list(list);
        if (!ranges) continue;
        bool hasCurrent = false;
        for (const CpuRange& r : *ranges) hasCurrent |= r.first <= static_cast<uint32_t>(cpu) && static_cast<uint32_t>(cpu) <= r.last;
        if (!hasCurrent) continue;
        CacheDomain domain;
        domain.level = level;
        // Ranges are walked only below the mask's size, so a huge range costs nothing.
        for (const CpuRange& r : *ranges) {
            // The bound also ends the loop for a range up to 4294967295, where c would otherwise
            // wrap to 0.
            for (uint32_t c = r.first; c <= r.last && c < kMaxCpus; ++c) {
                if (CPU_ISSET(c, &mask)) domain.cpus.push_back({0, c});
            }
        }
        // bestLevel is still unchanged here, so a cache with no permitted CPU does not shut out a
        // lower level that has some.
        if (domain.cpus.empty()) continue;
        bestLevel = level;
        best = std::move(domain);
    }
    return best;
}

}  // namespace detail

namespace {

std::mutex sDomainMutex;
std::optional<detail::CacheDomain> sDomain;
// Means that a choice was attempted, not that it succeeded; with sDomain empty, later threads keep
// their affinity.
bool sDomainConfigured = false;

bool apply_domain(const detail::CacheDomain& domain) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const detail::CpuEntry& entry : domain.cpus) CPU_SET(entry.cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

void pin_to_cache_domain() {
    std::lock_guard lock(sDomainMutex);
    if (sDomainConfigured) {
        if (sDomain) apply_domain(*sDomain);
        return;
    }
    sDomainConfigured = true;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (pthread_getaffinity_np(pthread_self(), sizeof(mask), &mask) != 0) return;
    // If sched_getcpu fails it returns -1, which find_cache_domain rejects.
    auto domain = detail::find_cache_domain("/sys/devices/system/cpu/cpu", sched_getcpu(), mask);
    // Stored only once it has worked on this thread, so later threads are not given a set that was
    // refused here.
    if (domain && apply_domain(*domain)) sDomain = std::move(domain);
}

}  // namespace

void set_current(const Options& options) {
    // Linux allows 15 characters plus the terminator and rejects a longer name, so it is cut
    // first.
    if (!options.name.empty()) pthread_setname_np(pthread_self(), options.name.substr(0, 15).c_str());
    // The range matches SDL's low, normal and high; 3, its time-critical level, falls back to
    // normal.
    const int32_t priority = options.priority >= 0 && options.priority <= 2 ? options.priority : 1;
    SDL_SetCurrentThreadPriority(static_cast<SDL_ThreadPriority>(priority));
    if (options.affinity == 1) pin_to_cache_domain();
}

}  // namespace kiln::thread
