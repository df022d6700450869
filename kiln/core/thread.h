// Naming, priority and cache-domain pinning of the layer's threads, so that the game thread, the render worker
// and the FIFO processor share one last-level cache.
#pragma once

#include <sched.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kiln::thread {

struct Options {
    std::string name;
    int32_t priority = 1;  // 0 low, 1 normal, 2 high; anything else normal
    int32_t affinity = 0;  // 1 pins to the cache domain; anything else leaves the affinity alone
};

// Configures the calling thread; failures are silent.
void set_current(const Options& options);

// A stoppable thread that applies its options to itself before running; destroying it stops and joins.
class Thread {
public:
    Thread() = default;
    Thread(Options options, std::function<void(std::stop_token)> body)
        : m_thread([options = std::move(options), body = std::move(body)](std::stop_token stop) {
              set_current(options);
              body(std::move(stop));
          }) {}

    bool joinable() const { return m_thread.joinable(); }
    void request_stop() { m_thread.request_stop(); }
    void join() { m_thread.join(); }

private:
    std::jthread m_thread;
};

namespace detail {

struct CpuEntry {
    uint32_t group = 0;  // always 0 here
    uint32_t cpu = 0;
};

struct CacheDomain {
    std::vector<CpuEntry> cpus;
    uint32_t level = 0;
};

struct CpuRange {
    uint32_t first;
    uint32_t last;  // inclusive
};

// "0-3,8,10-11"; none when any item is malformed, runs backwards or overflows 32 bits.
std::optional<std::vector<CpuRange>> parse_cpu_list(std::string_view text);

// The CPUs of the highest-level data or unified cache of `cpu` that are also in `mask`, read from
// `<cpuRoot><cpu>/cache/index<i>/...` (cpuRoot is "/sys/devices/system/cpu/cpu" on a live system).
std::optional<CacheDomain> find_cache_domain(const std::string& cpuRoot, int cpu, const cpu_set_t& mask);

}  // namespace detail
}  // namespace kiln::thread
