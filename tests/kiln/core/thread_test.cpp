// Thread options: names, the CPU-list parser and the cache-domain choice over a fake sysfs tree.
#include "kiln/core/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using kiln::thread::detail::CpuRange;

// Covers the parsing of CPU lists, the choice of a cache domain and threads started with a name or
// pinned to CPUs. The domain search runs over a directory tree laid out like Linux sysfs and gets
// the path prefix, the current CPU and the affinity mask as arguments, so its results do not
// depend on the machine. The thread tests start real threads in inner blocks; the destructor joins
// at the closing brace, which makes what the thread wrote readable afterwards.
std::string describe(const std::vector<CpuRange>& ranges) {
    std::string out;
    for (const CpuRange& r : ranges) out += std::to_string(r.first) + "-" + std::to_string(r.last) + ";";
    return out;
}

TEST(CpuList, Parse) {
    struct Case {
        const char* text;
        const char* ranges;  // null: invalid
    };
    // A single number becomes a range of one, and both ends are inclusive. Numbers must fit 32
    // bits: 4294967295 is accepted, 4294967296 is not. One bad item spoils the whole list, so
    // "1,a" yields nothing rather than CPU 1.
    const Case cases[] = {
        {"0-7", "0-7;"},
        {"0,2,4-5", "0-0;2-2;4-5;"},
        {"3", "3-3;"},
        {"4-4", "4-4;"},
        {"4-2", nullptr},
        {"a", nullptr},
        {"1,a", nullptr},
        {"-1", nullptr},
        {"4294967296", nullptr},
        {"0-4294967296", nullptr},
        {"0-4294967295", "0-4294967295;"},
        {"", nullptr},
        {"1,", nullptr},
        {"1-", nullptr},
        {"2x", nullptr},
    };
    for (const Case& c : cases) {
        const auto parsed = kiln::thread::detail::parse_cpu_list(c.text);
        if (c.ranges == nullptr) EXPECT_FALSE(parsed) << c.text;
        else EXPECT_EQ(parsed ? describe(*parsed) : "<invalid>", c.ranges) << c.text;
    }
}

class CacheDomain : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kiln_sysfs_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override { fs::remove_all(m_root); }

    // Entries given as null are left out.
    void add_index(int cpu, int index, const char* level, const char* type, const char* list) {
        // CPU 2 with index 3 gives cpu2/cache/index3 below the root.
        const fs::path dir = m_root / ("cpu" + std::to_string(cpu)) / "cache" / ("index" + std::to_string(index));
        fs::create_directories(dir);
        // Values end in a newline as they do in sysfs, so an empty level is a file holding just
        // the newline, which differs from a file left out.
        if (level) std::ofstream(dir / "level") << level << "\n";
        if (type) std::ofstream(dir / "type") << type << "\n";
        if (list) std::ofstream(dir / "shared_cpu_list") << list << "\n";
    }
    // A prefix and not a directory: the search puts the CPU number behind it, so "cpu" becomes
    // "cpu2".
    std::string cpu_root() const { return (m_root / "cpu").string(); }

    static cpu_set_t mask_of(std::initializer_list<int> cpus) {
        cpu_set_t set;
        // The set starts with indeterminate bits and has to be cleared before CPUs are added.
        CPU_ZERO(&set);
        for (int c : cpus) CPU_SET(c, &set);
        return set;
    }
    static std::vector<uint32_t> cpus(const kiln::thread::detail::CacheDomain& domain) {
        std::vector<uint32_t> out;
        for (const auto& entry : domain.cpus) out.push_back(entry.cpu);
        return out;
    }

    fs::path m_root;
};

TEST_F(CacheDomain, HighestDataOrUnifiedLevelIntersectedWithTheMask) {
    add_index(2, 0, "1", "Data", "2");
    add_index(2, 1, "1", "Instruction", "2");
    add_index(2, 2, "2", "Unified", "2-3");
    add_index(2, 3, "3", "Unified", "0-7");
    // Index 3 has the highest level and lists CPUs 0-7; the mask cuts them down to 0-3.
    const auto domain = kiln::thread::detail::find_cache_domain(cpu_root(), 2, mask_of({0, 1, 2, 3}));
    ASSERT_TRUE(domain);
    EXPECT_EQ(domain->level, 3u);
    EXPECT_EQ(cpus(*domain), (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST_F(CacheDomain, BrokenOrForeignIndicesArePassedOver) {
    // The one usable entry has a lower level than the broken ones, so wrongly accepting one of
    // those would show as level 3.
    add_index(1, 0, "2", "Unified", "0-3");
    add_index(1, 1, "3", "Unified", "4-2");         // backwards range
    add_index(1, 2, "3", "Unified", "0-3,x");       // a letter
    add_index(1, 3, "3", "Instruction", "0-7");     // not a data cache
    add_index(1, 4, "3", nullptr, "0-7");           // no type
    add_index(1, 5, "3", "Unified", "4-7");         // without the current CPU
    add_index(1, 6, "3", "Unified", "0,8-9");       // nothing left after the mask
    add_index(1, 7, "", "Unified", "0-7");          // empty level
    const auto domain = kiln::thread::detail::find_cache_domain(cpu_root(), 1, mask_of({0, 1, 2, 3}));
    ASSERT_TRUE(domain);
    EXPECT_EQ(domain->level, 2u);
    EXPECT_EQ(cpus(*domain), (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST_F(CacheDomain, AmongEqualLevelsTheLowestIndexWins) {
    // The second entry has the same level and more CPUs, so a choice by size would return 0-3.
    add_index(0, 0, "3", "Unified", "0-1");
    add_index(0, 1, "3", "Unified", "0-3");
    const auto domain = kiln::thread::detail::find_cache_domain(cpu_root(), 0, mask_of({0, 1, 2, 3}));
    ASSERT_TRUE(domain);
    EXPECT_EQ(cpus(*domain), (std::vector<uint32_t>{0, 1}));
}

TEST_F(CacheDomain, HugeRangesOnlyCountCpusTheMaskCanHold) {
    // The upper end is the largest 32-bit number, and a 32-bit counter running up to it
    // inclusively would wrap to 0 and never finish. The range has to be limited to what a
    // cpu_set_t can hold before it is walked.
    add_index(0, 0, "3", "Unified", "0-4294967295");
    const auto domain = kiln::thread::detail::find_cache_domain(cpu_root(), 0, mask_of({0, 5}));
    ASSERT_TRUE(domain);
    EXPECT_EQ(cpus(*domain), (std::vector<uint32_t>{0, 5}));
}

TEST_F(CacheDomain, NoneWithoutUsableIndicesOrCpu) {
    // The only entry does not list CPU 0, so the first search fails on that. The second asks for a
    // CPU without a directory, the third for a negative number, which sched_getcpu returns on
    // failure.
    add_index(0, 0, "3", "Unified", "1-3");
    EXPECT_FALSE(kiln::thread::detail::find_cache_domain(cpu_root(), 0, mask_of({0})));
    EXPECT_FALSE(kiln::thread::detail::find_cache_domain(cpu_root(), 9, mask_of({9})));
    EXPECT_FALSE(kiln::thread::detail::find_cache_domain(cpu_root(), -1, mask_of({0})));
}

std::string current_name() {
    // Larger than the 16 bytes Linux keeps for a name, so this buffer never does the cutting.
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

TEST(ThreadOptions, NameIsCutTo15Characters) {
    std::string seen;
    {
        // Linux allows 15 characters and a terminator, and glibc refuses a longer name instead of
        // shortening it. The name must therefore be cut before it is set, or the thread would not
        // carry it at all.
        kiln::thread::Thread t({"Kiln texture worker 12", 5, 0}, [&](std::stop_token) { seen = current_name(); });
    }
    EXPECT_EQ(seen, "Kiln texture wo");
}

TEST(ThreadOptions, DestroyingAThreadStopsAndJoinsIt) {
    std::atomic<bool> stopped{false};
    {
        // The loop ends only on a stop request, so a destructor that merely joined would hang
        // here.
        kiln::thread::Thread t({"waiter", 0, 0}, [&](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::yield();
            stopped = true;
        });
    }
    EXPECT_TRUE(stopped);
}

// The live search runs once per process, so this is the only test here that pins.
TEST(ThreadOptions, PinnedThreadsShareOneCpuSet) {
    cpu_set_t before;
    // The mask of the creating thread is the outer limit for whatever the pinned threads may use.
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(before), &before), 0);
    cpu_set_t first{};
    cpu_set_t second{};
    {
        kiln::thread::Thread a({"pin a", 1, 1}, [&](std::stop_token) {
            pthread_getaffinity_np(pthread_self(), sizeof(first), &first);
        });
    }
    {
        // The first thread has already been joined, so the second must arrive at the same set on
        // its own start.
        kiln::thread::Thread b({"pin b", 1, 1}, [&](std::stop_token) {
            pthread_getaffinity_np(pthread_self(), sizeof(second), &second);
        });
    }
    EXPECT_TRUE(CPU_EQUAL(&first, &second));
    // Checks for a subset rather than for a certain size, since the result depends on the machine;
    // threads left with the inherited mask pass as well.
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &first)) {
            EXPECT_TRUE(CPU_ISSET(c, &before)) << c;
        }
    }
}

}  // namespace
