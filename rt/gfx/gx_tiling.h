// The rules of menu-background tiling, free of bridge state: how many picture copies fill each side of a display
// aspect, and the runs of tile draws that make a tiled background.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace rt::gfx::tiling {

// Copies of the 4:3 picture on each side for a display aspect (width / height).
int tileCopies(double aspect);

// The display aspect from the render size: 4/3 when the height is 0.
double renderAspect(int32_t width, int32_t height);

// The tiles seen and the current run of candidate tile draws.
class TileRuns {
public:
    // A candidate tile draw at texture address with key, in frame: true when it is to be repeated.
    bool draw(uint32_t address, uint64_t key, uint64_t frame);
    bool known(uint64_t key) const { return m_tiles.count(key) != 0; }
    // At every frame end: the run is dropped; every 64th frame tiles not drawn for 121 frames are forgotten.
    void frameEnd(uint64_t frame);
    void clear();
    std::size_t tiles() const { return m_tiles.size(); }
    bool accepted() const { return m_ok; }

private:
    std::unordered_map<uint64_t, uint64_t> m_tiles;  // key: frame last drawn
    std::vector<uint64_t> m_run;
    uint32_t m_last = 0;
    bool m_ok = false;
};

// The key of a tile: map 0's size and format (BP 0x88 without bit 20) above its texture address (BP 0x94).
constexpr uint64_t tileKey(uint32_t image0, uint32_t image3) {
    return uint64_t{image0 & ~(1u << 20)} << 32 | ((image3 << 5) & 0x1FFFFFE0);
}

}  // namespace rt::gfx::tiling
