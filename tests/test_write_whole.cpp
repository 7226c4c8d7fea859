// Whole-file writes: a target is its old self or whole, never cut short, and nothing
// temporary is left beside it.

#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/filesystem.h"
#include "support/temp_folder.h"

namespace {

// A set compares equal whatever order the folder lists its entries in, so one comparison shows
// both that the expected file is there and that nothing else is.
std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    for (const DirEntry& entry : ListDirectory(folder))
        names.insert(entry.name);
    return names;
}

bool Write(const std::string& path, const std::string& bytes)
{
    // The size goes along explicitly, so zero bytes inside the data and an empty string reach the
    // writer as they are.
    return WriteFileWhole(path, bytes.data(), bytes.size());
}

} // namespace

TEST(WriteFileWhole, WritesAndReplacesLeavingNothingElse)
{
    TempFolder folder;
    MakeFolder("row");
    // The writes run in this order on one path, so each after the first replaces an existing file.
    // The last gives its length of 5 because a string built from the literal alone would end at
    // the leading zero byte and be empty.
    const struct {
        const char* name;
        std::string bytes;
    } writes[] = {
        {"new file", std::string(40000, 'a')},
        {"replaced by a shorter one", "bc"},
        {"replaced by an empty one", ""},
        {"written again", std::string("\0\x89PNG", 5)},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        EXPECT_TRUE(Write("row/7.png", w.bytes));
        EXPECT_EQ(ReadBytes("row/7.png"), w.bytes);
        EXPECT_EQ(Names("row"), std::set<std::string>{"7.png"});
    }
    // A plain name in the working folder.
    EXPECT_TRUE(Write("top.bin", "xyz"));
    EXPECT_EQ(ReadBytes("top.bin"), "xyz");
}

TEST(WriteFileWhole, AFailedWriteLeavesNothingBehind)
{
    TempFolder folder;
    // Nothing has created this folder, so the write must fail, and it must not make the folder
    // itself.
    EXPECT_FALSE(Write("absent/7.png", "data"));
    EXPECT_FALSE(FileExists("absent"));

    // A folder stands where the file should go: it stays, and no temporary file is left.
    MakeFolder("row");
    MakeFolder("row/7.png");
    EXPECT_FALSE(Write("row/7.png", "data"));
    struct stat info {};
    // An assertion that ends the test, since the mode read next means something only when stat has
    // filled info.
    ASSERT_EQ(stat("row/7.png", &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(Names("row"), std::set<std::string>{"7.png"});
}

TEST(WriteFileWhole, ConcurrentWritersOfOneFileLeaveOneWholeVersion)
{
    TempFolder folder;
    MakeFolder("row");
    const int writers = 8;
    std::vector<std::string> versions;
    // Each version has its own letter and length, from 20000 times 'a' to 27000 times 'h', so a
    // mixed or shortened file equals none of them.
    for (int i = 0; i < writers; ++i)
        versions.push_back(std::string(20000 + i * 1000, static_cast<char>('a' + i)));
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing i while threads run;
    // versions is shared by reference and only read until the joins.
    for (int i = 0; i < writers; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 30; ++n)
                EXPECT_TRUE(Write("row/1.png", versions[i]));
        });
    for (std::thread& t : threads)
        t.join();
    // Read only after every writer has been joined. Which one finishes last is not fixed, so any
    // one complete version passes.
    std::string final = ReadBytes("row/1.png");
    bool whole = false;
    for (const std::string& v : versions)
        whole = whole || final == v;
    EXPECT_TRUE(whole);
    EXPECT_EQ(Names("row"), std::set<std::string>{"1.png"});
}
