// The player's disc: which image to use, whether it can be run, its game ID, its files and level resources, and
// the boot of its executable.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace rt {

// One file of the disc: its full path ("dir/name", no leading "/"), disc offset and size.
struct DiscFile {
    std::string path;
    uint32_t offset;
    uint32_t size;
};

// One level resource: its disc range [start, end) and the level it belongs to.
struct LevelRes {
    uint64_t start;
    uint64_t end;
    int level;
};

// The disc's files in file-system-table order and the level resources in the order found; filled at boot,
// read-only afterwards (the disc reader thread names its reads from s_files).
extern std::vector<DiscFile> s_files;
extern std::vector<LevelRes> s_levels;
// The current level, -1 until one is seen; read by the stall watchdog's thread.
extern std::atomic<int> s_level;

// Text from a disc or an image's message for one line of output: control characters, and with asciiOnly every
// byte outside printable ASCII, become "?", so no disc can split or forge a line of the log or the launcher's output.
std::string printableText(std::string text, bool asciiOnly);

// Empty when the image can be run; otherwise one sentence for the player. With detail, a GameCube disc is
// described in one line.
std::string discProblem(const std::string& path, std::string* detail);

// A disc image found in the usual places, or empty.
std::string findDisc();

// Registers the chosen disc path for the game ID of file names; the string lives for the rest of the run.
void setDiscPathForId(const std::string* path);

// The game ID for file names; "GKVE52" when nothing better is known. Not for concurrent calls.
std::string currentGameId();

// Fill s_files from the disc's file-system table and s_levels from the level pack indexes; a part that cannot be
// read leaves the list shorter.
void loadFst();
void loadLevelDirs();

// Loads the executable, the file-system table, the second header block and the low-memory globals into guest
// memory; returns the entry address. Every failure but the second header block's read is fatal.
uint32_t bootDisc();

// The file holding the disc offset as "path+0x%llX", or empty.
std::string discFileAt(uint64_t offset);

// Tells the runtime which level's data a DVD read belongs to.
void discNoteRead(uint64_t discOffset);

// The current level (-1 before any); setting it logs and tells the presence service.
int discLevel();
void discSetLevel(int level);

}  // namespace rt
