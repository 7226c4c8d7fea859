/*
 * Runs a writer against each kind of thing that may stand under its target's name and checks both
 * its answer and what is left on disk. The things linked to are made once under targets, the name
 * itself anew for each case. All of them are looked at after every write, so damage shows in the
 * case that did it. It makes and deletes relative paths, so the test needs a working folder of its
 * own.
 */
#include "support/write_targets.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace {

bool IsLink(const std::string& path)
{
    struct stat info {};
    // lstat looks at the link itself; stat would follow it and never report a link.
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

} // namespace

void ExpectOnlyRegularTargetsWritten(const std::string& name, const std::function<bool(const std::string&)>& write,
                                     const std::function<bool(const std::string& path)>& isOutput)
{
    namespace fs = std::filesystem;
    fs::create_directories("targets/folder");
    WriteBytes("targets/regular", "old bytes");
    ASSERT_EQ(mkfifo("targets/pipe", 0666), 0);
    struct Case {
        const char* what;
        std::function<void()> make;
        bool written;
    } cases[] = {
        {"a pipe", [&] { ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); }, false},
        {"a link to a regular file", [&] { fs::create_symlink("targets/regular", name); }, true},
        {"a link to a folder", [&] { fs::create_symlink("targets/folder", name); }, false},
        {"a link to a pipe", [&] { fs::create_symlink("targets/pipe", name); }, false},
        {"a link to a device", [&] { fs::create_symlink("/dev/null", name); }, false},
        {"a link to nowhere", [&] { fs::create_symlink("targets/nothing", name); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the link, not what it points to.
        fs::remove(name);
        c.make();
        // symlink_status does not follow links, so a writer that renamed its file over the link
        // would change this type.
        const auto before = fs::symlink_status(name).type();
        EXPECT_EQ(write(name), c.written);
        EXPECT_EQ(fs::symlink_status(name).type(), before);
        if (c.written) {
            EXPECT_TRUE(IsLink(name));
            EXPECT_TRUE(isOutput("targets/regular"));
        }
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
        EXPECT_TRUE(fs::is_fifo("targets/pipe"));
        EXPECT_TRUE(fs::is_empty("targets/folder"));
        EXPECT_FALSE(fs::exists("targets/nothing"));
        // Nothing is left beside the name or the link's target.
        for (const auto& entry : fs::directory_iterator("targets"))
            EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
        for (const auto& entry : fs::directory_iterator("."))
            EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
    }
    fs::remove(name);
    fs::remove_all("targets");
}
