// Files replaced whole: what is left at the temporary name is never written through, the old file stays until the
// new one is whole, and a file that must be new never replaces one made meanwhile.
#include "rt/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class AtomicFileTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/atomic_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(AtomicFileTest, WhateverIsLeftAtTheTemporaryNameIsReplacedNotWrittenThrough) {
    const fs::path dest = dir_ / "f", tmp = dir_ / "f.tmp", victim = dir_ / "victim";
    struct Case {
        const char* what;
        std::function<void()> leave;  // what is at the temporary name before the write
    };
    const Case cases[] = {
        {"nothing", [] {}},
        {"a link to another file", [&] { fs::create_symlink(victim, tmp); }},
        {"a link to a file not there yet", [&] { fs::create_symlink(dir_ / "nowhere", tmp); }},
        {"a half-written file", [&] { writeFile(tmp, "half"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dest, "old");
        writeFile(victim, "not to be touched");
        c.leave();
        ASSERT_TRUE(rt::writeFileAtomic(dest.string(), "new", 3, 0600));
        EXPECT_EQ(readFile(dest), "new");
        EXPECT_FALSE(fs::is_symlink(dest));
        EXPECT_EQ(readFile(victim), "not to be touched");
        EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    }
}

TEST_F(AtomicFileTest, NothingIsReplacedUntilCommit) {
    const fs::path dest = dir_ / "f";
    writeFile(dest, "old");
    {
        rt::AtomicFile f(dest.string(), 0644);
        ASSERT_TRUE(f.isOpen());
        ASSERT_TRUE(rt::writeAll(f.fd(), "abcdef", 6));
        ASSERT_TRUE(rt::writeAllAt(f.fd(), "XY", 2, 1));
        EXPECT_EQ(readFile(dest), "old");
        EXPECT_EQ(readFile(f.tempPath()), "aXYdef");
        ASSERT_TRUE(f.commit());
    }
    EXPECT_EQ(readFile(dest), "aXYdef");
    {
        rt::AtomicFile f(dest.string(), 0644);
        ASSERT_TRUE(rt::writeAll(f.fd(), "dropped", 7));
    }  // never committed
    EXPECT_EQ(readFile(dest), "aXYdef");
    EXPECT_FALSE(fs::exists(dir_ / "f.tmp"));
}

TEST_F(AtomicFileTest, NewFileNeverReplacesOneAlreadyThere) {
    const fs::path dest = dir_ / "key";
    {
        rt::AtomicFile f(dest.string(), 0600);
        ASSERT_TRUE(rt::writeAll(f.fd(), "first", 5));
        ASSERT_TRUE(f.commitNew());
    }
    struct stat st{};
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        rt::AtomicFile f(dest.string(), 0600);
        ASSERT_TRUE(rt::writeAll(f.fd(), "second", 6));
        EXPECT_FALSE(f.commitNew());
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(readFile(dest), "first");
    EXPECT_FALSE(fs::exists(dir_ / "key.tmp"));
}

TEST_F(AtomicFileTest, SecondWriterOfOneFileNeverTakesTheFirstsTemporary) {
    // Two processes saving the same file at once: the one that finds the other's temporary must leave it alone,
    // or the first would move the second's empty file into place, or link it as a new key.
    for (const bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "replacing" : "new file");
        const fs::path dest = dir_ / (replace ? "f" : "key");
        if (replace) writeFile(dest, "old");
        {
            rt::AtomicFile first(dest.string(), 0600);
            ASSERT_TRUE(first.isOpen());
            rt::AtomicFile second(dest.string(), 0600);
            EXPECT_FALSE(second.isOpen());
            EXPECT_EQ(errno, EBUSY);
            ASSERT_TRUE(rt::writeAll(first.fd(), "first", 5));
            ASSERT_TRUE(replace ? first.commit() : first.commitNew());
        }
        EXPECT_EQ(readFile(dest), "first");
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest.string() + ".tmp")));
        // Once the first is done the name is free again.
        ASSERT_TRUE(rt::writeFileAtomic(dest.string(), "again", 5, 0600));
        EXPECT_EQ(readFile(dest), "again");
    }
}

TEST_F(AtomicFileTest, FailuresLeaveTheOldFile) {
    // A folder at the temporary name cannot be removed as a file; a path through a plain file has no folder.
    writeFile(dir_ / "f", "old");
    fs::create_directories(dir_ / "f.tmp" / "inside");
    EXPECT_FALSE(rt::writeFileAtomic((dir_ / "f").string(), "new", 3, 0644));
    EXPECT_EQ(readFile(dir_ / "f"), "old");
    EXPECT_TRUE(fs::exists(dir_ / "f.tmp" / "inside"));
    writeFile(dir_ / "plain", "x");
    EXPECT_FALSE(rt::writeFileAtomic((dir_ / "plain" / "f").string(), "new", 3, 0644));
    EXPECT_EQ(readFile(dir_ / "plain"), "x");
}

}  // namespace
