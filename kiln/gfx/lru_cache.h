// A least-recently-used cache under a byte budget. Pinned entries neither count against the budget nor leave by
// age; they go only when erased. An optional age pass drops entries idle for too many ticks.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <list>
#include <utility>

namespace kiln::gfx {

// Keeps entries in a list from most to least recently used, with a hash map from key to list
// position. List iterators survive changes to other nodes, so stored positions stay good.
// Inserting only adds up the bytes; the caller runs evict_to_budget to shrink the cache, and
// age_pass both advances the tick and drops idle entries. Removals go through erase, which calls
// onEvict and keeps the counters in step. There is no locking, so concurrent callers must bring
// their own.
template <typename Key, typename Value>
class LruCache {
public:
    struct Entry {
        Key key;
        Value value;
        uint64_t size = 0;
        uint64_t lastUsed = 0;
        bool pinned = false;
    };
    using List = std::list<Entry>;
    using Position = typename List::iterator;
    using EvictFn = void (*)(const Value&);

    LruCache(uint64_t budget, uint64_t maxAge, bool ageEviction, uint64_t ageInterval, EvictFn onEvict)
        : budget(budget), maxAge(maxAge), ageEviction(ageEviction), ageInterval(ageInterval), onEvict(onEvict) {}

    uint64_t budget;
    uint64_t maxAge;
    bool ageEviction;
    uint64_t ageInterval;
    EvictFn onEvict;
    uint64_t tick = 0;
    uint64_t totalBytes = 0;
    uint64_t pinnedBytes = 0;
    uint64_t pinnedCount = 0;

    size_t size() const { return m_entries.size(); }
    List& entries() { return m_entries; }

    Position insert(const Key& key, Value value, uint64_t size, bool pinned) {
        // A duplicate key drops the old entry through onEvict, and its pin with it; the new entry
        // is pinned only if the caller asks.
        if (auto it = m_index.find(key); it != m_index.end()) erase(it->second);
        m_entries.push_front(Entry{key, std::move(value), size, tick, pinned});
        m_index.emplace(key, m_entries.begin());
        totalBytes += size;
        if (pinned) {
            pinnedBytes += size;
            ++pinnedCount;
        }
        return m_entries.begin();
    }

    // Finds and touches: the entry becomes the most recently used.
    Entry* find(const Key& key) {
        auto it = m_index.find(key);
        if (it == m_index.end()) return nullptr;
        it->second->lastUsed = tick;
        m_entries.splice(m_entries.begin(), m_entries, it->second);
        return &*it->second;
    }
    bool contains(const Key& key) const { return m_index.contains(key); }

    void pin(Entry& entry) {
        if (entry.pinned) return;
        entry.pinned = true;
        pinnedBytes += entry.size;
        ++pinnedCount;
    }

    void unpin(const Key& key) {
        auto it = m_index.find(key);
        if (it == m_index.end() || !it->second->pinned) return;
        Entry& entry = *it->second;
        // Cleared before any erase below, which would otherwise take the entry off the pinned
        // counters a second time.
        entry.pinned = false;
        pinnedBytes -= entry.size;
        --pinnedCount;
        // An entry alone over the budget would push everything else out first.
        if (budget < entry.size) erase(it->second);
        evict_to_budget();
    }

    Position erase(Position pos) {
        if (onEvict != nullptr) onEvict(pos->value);
        totalBytes -= pos->size;
        if (pos->pinned) {
            pinnedBytes -= pos->size;
            --pinnedCount;
        }
        m_index.erase(pos->key);
        return m_entries.erase(pos);
    }
    bool erase(const Key& key) {
        auto it = m_index.find(key);
        if (it == m_index.end()) return false;
        erase(it->second);
        return true;
    }

    void evict_to_budget() {
        auto it = m_entries.end();
        while (it != m_entries.begin() && totalBytes - pinnedBytes > budget) {
            --it;
            // erase returns the position after the removed entry, so the next decrement lands on
            // its more recent neighbour.
            if (!it->pinned) it = erase(it);
        }
    }

    void age_pass() {
        if (!ageEviction) return;
        ++tick;
        if (ageInterval == 0 || tick % ageInterval != 0) return;
        auto it = m_entries.end();
        while (it != m_entries.begin()) {
            --it;
            // Stamps never rise from front to back, so the first young entry ends the walk. With
            // maxAge 10 at tick 30, stamp 19 is dropped and 20 stops the pass.
            if (tick - it->lastUsed <= maxAge) break;
            if (!it->pinned) it = erase(it);
        }
    }

    // Front to back, each through onEvict.
    void clear() {
        while (!m_entries.empty()) erase(m_entries.begin());
    }

private:
    List m_entries;
    absl::flat_hash_map<Key, Position> m_index;
};

}  // namespace kiln::gfx
