// File helpers over SDL streams and the atomic file writer.
#include "kiln/core/io.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace io = kiln::io;

std::vector<uint8_t> bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Reads through the standard library, so a check does not depend on the io functions under test. A
// missing file comes back as an empty string, the same as an empty file.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test works in its own new folder, so file names can repeat between tests and a listing of
// the folder shows just what that test left there.
class IoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the finished name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/kiln_io_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        // The sync function outlives a test: without this, recording_sync would stay installed for
        // the tests that follow.
        io::detail::set_sync_function(nullptr);
        // With an error code, a removal that fails does not throw out of the tear-down.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    // Names in the folder other than the given ones; a leftover temporary shows here.
    std::vector<std::string> others(std::initializer_list<std::string> expected) const {
        std::vector<std::string> names;
        // Only the folder's direct entries are listed, so a temporary in a subfolder would not
        // show.
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            const std::string name = entry.path().filename().string();
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) names.push_back(name);
        }
        return names;
    }
    // The stream is a temporary that closes at the end of the statement, so the contents are
    // written out before the next call looks at the file. Existing contents are replaced.
    void put(const fs::path& path, std::string_view text) const { std::ofstream(path, std::ios::binary) << text; }

    fs::path m_dir;
};

TEST_F(IoTest, ReadFileOfEmptyMissingAndWrittenFiles) {
    put(m_dir / "empty", "");
    const auto empty = io::read_file(m_dir / "empty");
    // An empty file is a result with no bytes, while a missing file is no result at all.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(io::read_file(m_dir / "missing"));

    const fs::path nested = m_dir / "a" / "b" / "data.bin";
    // Neither "a" nor "b" exists yet: the write makes the missing parent folders.
    ASSERT_TRUE(io::write_file(nested, bytes("hello")));
    EXPECT_EQ(io::read_file(nested), bytes("hello"));
}

TEST_F(IoTest, CreateDirectories) {
    // An empty path counts as success, with nothing to create.
    EXPECT_TRUE(io::create_directories({}));
    EXPECT_TRUE(io::create_directories(m_dir / "x" / "y"));
    EXPECT_TRUE(fs::is_directory(m_dir / "x" / "y"));
    put(m_dir / "file", "f");
    // A regular file stands where a parent folder is needed, so the folder cannot be made, and the
    // write below it fails too.
    EXPECT_FALSE(io::create_directories(m_dir / "file" / "sub"));
    EXPECT_FALSE(io::write_file(m_dir / "file" / "sub" / "z", bytes("z")));
}

TEST_F(IoTest, ParameterChecks) {
    uint8_t buffer[4] = {};
    EXPECT_FALSE(io::read_exact(nullptr, buffer, 4));
    EXPECT_STREQ(SDL_GetError(), "Parameter 'stream' is invalid");
    io::Stream stream = io::open_file(m_dir / "p", "wb+");
    ASSERT_TRUE(stream);
    EXPECT_FALSE(io::read_exact(stream.get(), nullptr, 4));
    EXPECT_STREQ(SDL_GetError(), "Parameter 'dst' is invalid");
    EXPECT_FALSE(io::write_exact(stream.get(), nullptr, 1));
    EXPECT_STREQ(SDL_GetError(), "Parameter 'src' is invalid");
    // A null source is accepted when there are no bytes to write. The span below is null with a
    // size of 3, so it is refused.
    EXPECT_TRUE(io::write_exact(stream.get(), nullptr, 0));
    EXPECT_FALSE(io::write_file(m_dir / "q", std::span<const uint8_t>(static_cast<const uint8_t*>(nullptr), 3)));
    EXPECT_STREQ(SDL_GetError(), "Parameter 'src' is invalid");
}

TEST_F(IoTest, ReadAndWriteAtOffsets) {
    io::Stream stream = io::open_file(m_dir / "o", "wb+");
    ASSERT_TRUE(stream);
    // The letters land on bytes 4 to 7 of a file that was empty, so three bytes read from offset 5
    // are "bcd".
    ASSERT_TRUE(io::write_at(stream.get(), 4, "abcd", 4));
    char got[3] = {};
    ASSERT_TRUE(io::read_at(stream.get(), 5, got, 3));
    EXPECT_EQ(std::string(got, 3), "bcd");

    // 2^63 is one more than the largest signed 64-bit offset SDL can seek to, so it must be
    // refused and not turned into a negative position.
    EXPECT_FALSE(io::read_at(stream.get(), 1ull << 63, got, 1));
    EXPECT_STREQ(SDL_GetError(), "Read offset is too large");
    EXPECT_FALSE(io::write_at(stream.get(), 1ull << 63, got, 1));
    EXPECT_STREQ(SDL_GetError(), "Write offset is too large");
    EXPECT_FALSE(io::read_at(stream.get(), 100, got, 1));  // the seek lands, the read finds nothing
}

TEST_F(IoTest, AtomicWriteReplacesAndLeavesNoTemporary) {
    const fs::path dest = m_dir / "settings.json";
    // The old text is longer than the new: overwriting it in place without truncating would leave
    // "new contents".
    put(dest, "old contents");
    ASSERT_TRUE(io::write_file_atomic(dest, bytes("new")));
    EXPECT_EQ(slurp(dest), "new");
    EXPECT_TRUE(others({"settings.json"}).empty());

    ASSERT_TRUE(io::write_file_atomic(m_dir / "deep" / "er" / "made.bin", bytes("x")));
    EXPECT_EQ(slurp(m_dir / "deep" / "er" / "made.bin"), "x");
}

TEST_F(IoTest, CommitTwiceFails) {
    io::AtomicFileWriter writer = io::open_atomic_file(m_dir / "f", io::AtomicFileMode::Empty);
    ASSERT_TRUE(writer.is_open());
    // The temporary sits beside the destination under a longer name, which is why listing the
    // folder is enough to find leftovers.
    EXPECT_NE(writer.temp_path().find("f.tmp-"), std::string::npos);
    ASSERT_TRUE(io::write_exact(writer.stream(), "1", 1));
    EXPECT_TRUE(writer.commit());
    // The first commit closes the writer. The second one reports that and leaves the committed
    // file alone.
    EXPECT_FALSE(writer.commit());
    EXPECT_STREQ(SDL_GetError(), "Atomic file writer is not open");
    EXPECT_EQ(slurp(m_dir / "f"), "1");
}

TEST_F(IoTest, SeedModes) {
    const fs::path dest = m_dir / "seed";
    {
        io::AtomicFileWriter required = io::open_atomic_file(dest, io::AtomicFileMode::CopyRequired);
        EXPECT_FALSE(required.is_open());
        EXPECT_TRUE(others({}).empty());
    }
    {
        // The same missing file is no error in this mode: the writer starts with an empty stream.
        // It is never committed, so the end of the scope removes its temporary.
        io::AtomicFileWriter missing = io::open_atomic_file(dest, io::AtomicFileMode::CopyIfExists);
        ASSERT_TRUE(missing.is_open());
        EXPECT_EQ(SDL_GetIOSize(missing.stream()), 0);
    }
    EXPECT_TRUE(others({}).empty());

    // Only the first byte is an 'A', so reading it shows where the stream stands after the copy.
    // The size check after the commit shows that the copied rest survives a one-byte change.
    std::string big(200000, 'q');
    big[0] = 'A';
    put(dest, big);
    for (io::AtomicFileMode mode : {io::AtomicFileMode::CopyIfExists, io::AtomicFileMode::CopyRequired}) {
        io::AtomicFileWriter writer = io::open_atomic_file(dest, mode);
        ASSERT_TRUE(writer.is_open());
        char first = 0;
        ASSERT_TRUE(io::read_exact(writer.stream(), &first, 1));  // positioned at the start
        EXPECT_EQ(first, 'A');
        ASSERT_TRUE(io::write_at(writer.stream(), 0, "B", 1));
        ASSERT_TRUE(writer.commit());
        EXPECT_EQ(slurp(dest).size(), big.size());
        EXPECT_EQ(slurp(dest)[0], 'B');
        // The commit left a 'B' in front, and the second mode expects to find the 'A' again.
        put(dest, big);
    }
}

TEST_F(IoTest, UninspectableDestinationFailsAndCleansUp) {
    // A link to itself exists but cannot be resolved. That is a different failure from a missing
    // file, so CopyIfExists must not go on with an empty stream.
    fs::create_symlink("loop", m_dir / "loop");
    io::AtomicFileWriter writer = io::open_atomic_file(m_dir / "loop", io::AtomicFileMode::CopyIfExists);
    EXPECT_FALSE(writer.is_open());
    EXPECT_NE(std::string(SDL_GetError()).find("Failed to inspect destination: "), std::string::npos);
    EXPECT_TRUE(others({"loop"}).empty());
}

TEST_F(IoTest, DiscardDestructorAndMoveDeleteTheTemporary) {
    const fs::path dest = m_dir / "d";
    put(dest, "keep");
    {
        io::AtomicFileWriter writer = io::open_atomic_file(dest, io::AtomicFileMode::Empty);
        ASSERT_TRUE(io::write_exact(writer.stream(), "lost", 4));
        writer.discard();
        EXPECT_FALSE(writer.is_open());
        EXPECT_TRUE(writer.temp_path().empty());
    }
    {
        io::AtomicFileWriter a = io::open_atomic_file(dest, io::AtomicFileMode::Empty);
        io::AtomicFileWriter b = io::open_atomic_file(dest, io::AtomicFileMode::Empty);
        ASSERT_TRUE(a.is_open() && b.is_open());
        // Two writers open on one destination at once must not share a temporary.
        EXPECT_NE(a.temp_path(), b.temp_path());
        const std::string bTemp = b.temp_path();
        b = std::move(a);  // b's own temporary is deleted
        EXPECT_FALSE(fs::exists(bTemp));
        EXPECT_FALSE(a.is_open());
        io::AtomicFileWriter c(std::move(b));
        EXPECT_TRUE(c.is_open());
        // Ownership went from a through b to c, so one temporary is left, and c's destructor
        // removes it at the end of the scope.
        EXPECT_EQ(others({"d"}).size(), 1u);
    }
    EXPECT_EQ(slurp(dest), "keep");
    EXPECT_TRUE(others({"d"}).empty());
}

TEST_F(IoTest, ConcurrentOpensGetDifferentTemporaries) {
    constexpr int kThreads = 8;
    // The vector has its full size before the threads start, so each thread assigns to its own
    // element and nothing is reallocated. The writers stay open until the names are compared, so
    // all eight temporaries are held at once.
    std::vector<io::AtomicFileWriter> writers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] { writers[i] = io::open_atomic_file(m_dir / "same", io::AtomicFileMode::Empty); });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> names;
    for (const auto& w : writers) {
        ASSERT_TRUE(w.is_open());
        names.insert(w.temp_path());
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(kThreads));
}

// What the destination held, and how big the synced file was, at each sync.
struct SyncSeen {
    io::detail::SyncTarget target;
    std::string destination;
    off_t fileSize;
};
// The sync function receives no user pointer, so it shares its state with the tests through these
// globals. A test sets them before it installs the function.
std::vector<SyncSeen> s_syncs;
fs::path s_syncDest;
bool s_failFileSync = false;

// Stands in for the real sync and flushes nothing itself. Reading the destination and the
// descriptor's size at the moment of the call is what lets a test tell the order of write, sync
// and rename.
bool recording_sync(int fd, io::detail::SyncTarget target) {
    struct stat st {};
    fstat(fd, &st);
    s_syncs.push_back({target, slurp(s_syncDest), st.st_size});
    // SDL_SetError returns false, so this sets the message and reports the failure in one step.
    if (s_failFileSync && target == io::detail::SyncTarget::File) return SDL_SetError("disk gone");
    return true;
}

TEST_F(IoTest, LinkLeftAtATemporaryNameIsNeverWrittenThrough) {
    const fs::path dest = m_dir / "f", victim = m_dir / "victim";
    put(victim, "keep");
    // A temporary's suffix holds the writer count in its low 32 bits and SDL's random bits above them, and SDL
    // repeats its random bits after the same seed: so the next writer's first name is known in advance.
    SDL_srand(1234);
    std::string probe;
    {
        // This writer exists only to reveal its suffix. Its temporary goes at the end of the
        // scope, but the count has moved on by one.
        io::AtomicFileWriter w = io::open_atomic_file(dest, io::AtomicFileMode::Empty);
        ASSERT_TRUE(w.is_open());
        probe = w.temp_path();
    }
    const uint64_t suffix = std::stoull(probe.substr(probe.rfind('-') + 1));
    // Keeps the high half and adds one to the low half, where the cast makes it wrap without
    // carrying into the random bits. With 5 above and 7 below, 21474836487 becomes 21474836488.
    const std::string next = dest.string() + ".tmp-" + std::to_string((suffix >> 32 << 32) | uint32_t(suffix + 1));
    fs::create_symlink(victim, next);
    // The same seed again, so that the next writer draws the random bits the first one had and
    // tries the name now held by the link.
    SDL_srand(1234);
    io::AtomicFileWriter w = io::open_atomic_file(dest, io::AtomicFileMode::Empty);
    ASSERT_TRUE(w.is_open());
    EXPECT_NE(w.temp_path(), next) << "the name held by the link is passed over";
    ASSERT_TRUE(io::write_exact(w.stream(), "new", 3));
    ASSERT_TRUE(w.commit());
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_EQ(slurp(dest), "new");
    // The link is passed over, not deleted to free the name.
    EXPECT_TRUE(fs::is_symlink(next));
    fs::remove(next);
}

TEST_F(IoTest, DataIsSyncedBeforeTheRenameAndTheFolderAfterIt) {
    s_syncDest = m_dir / "durable";
    put(s_syncDest, "old");
    s_syncs.clear();
    // The failing test leaves this flag set, so it is reset here whatever order the tests run in.
    s_failFileSync = false;
    io::detail::set_sync_function(recording_sync);
    ASSERT_TRUE(io::write_file_atomic(s_syncDest, bytes("new data")));
    ASSERT_EQ(s_syncs.size(), 2u);
    EXPECT_EQ(s_syncs[0].target, io::detail::SyncTarget::File);
    // At the first sync the destination is still old while the file already has all 8 bytes of
    // "new data". Renaming first could leave the destination's name on incomplete data after a
    // crash.
    EXPECT_EQ(s_syncs[0].destination, "old");
    EXPECT_EQ(s_syncs[0].fileSize, 8);
    EXPECT_EQ(s_syncs[1].target, io::detail::SyncTarget::Directory);
    EXPECT_EQ(s_syncs[1].destination, "new data");
}

TEST_F(IoTest, FailedSyncIsAFailedCommit) {
    s_syncDest = m_dir / "durable";
    put(s_syncDest, "old");
    s_syncs.clear();
    s_failFileSync = true;
    io::detail::set_sync_function(recording_sync);
    EXPECT_FALSE(io::write_file_atomic(s_syncDest, bytes("new data")));
    EXPECT_STREQ(SDL_GetError(), "disk gone");
    // The commit stops before the rename, so the old contents are still in place.
    EXPECT_EQ(slurp(s_syncDest), "old");
    EXPECT_TRUE(others({"durable"}).empty());
}

TEST_F(IoTest, FailedRenameKeepsTheDestination) {
    const fs::path dest = m_dir / "dir";
    // A file cannot be renamed over a folder, so the write cannot finish, and its temporary has to
    // be removed.
    fs::create_directories(dest / "inside");
    EXPECT_FALSE(io::write_file_atomic(dest, bytes("x")));
    EXPECT_NE(std::string(SDL_GetError()), "");
    EXPECT_TRUE(fs::is_directory(dest / "inside"));
    EXPECT_TRUE(others({"dir"}).empty());
}

// A full disk: the write or the flush fails, the old file stays whole and no temporary is left.
TEST_F(IoTest, FullDiskLeavesTheOldFile) {
    const fs::path mount = m_dir / "small";
    fs::create_directories(mount);
    // Mounting needs privileges that many test environments lack, so the test is skipped there.
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path dest = mount / "input.json";
    put(dest, "{\"old\":true}");
    // 256 KiB is four times what the mount holds, while the small old file fits.
    const std::vector<uint8_t> big(256 * 1024, 'z');
    const bool ok = io::write_file_atomic(dest, big);
    // Everything is collected before the unmount, which takes the files away, and the error is
    // copied before later calls can replace it.
    const std::string error = SDL_GetError();
    const std::string after = slurp(dest);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(mount)) left.push_back(entry.path().filename().string());
    ::umount(mount.c_str());
    EXPECT_FALSE(ok);
    EXPECT_NE(error, "");
    EXPECT_EQ(after, "{\"old\":true}");
    EXPECT_EQ(left, std::vector<std::string>{"input.json"});
}

TEST(IoPaths, Utf8RoundTrip) {
    // The names hold a two-byte and a three-byte UTF-8 character, and both must come back byte for
    // byte. No file is touched.
    const std::string text = "/tmp/caf\xC3\xA9/\xE6\x96\x87.bin";
    EXPECT_EQ(io::fs_path_to_string(io::fs_path_from_string(text)), text);
}

}  // namespace
