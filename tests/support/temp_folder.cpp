/*
 * Gives one test a program folder of its own and lends it small file helpers. The constructor
 * notes the current folder, makes a unique new one and enters it, so a relative path leads there;
 * the destructor goes back and deletes the tree. The working folder is shared by the whole
 * process, so nested objects must end in reverse order.
 */
#include "support/temp_folder.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

TempFolder::TempFolder()
{
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd))
        previous = cwd;
    std::string pattern = (std::filesystem::temp_directory_path() / "tilestash-XXXXXX").string();
    // mkdtemp replaces the six X in place, so pattern then holds the folder's real name.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
    if (chdir(path.c_str()) != 0)
        throw std::runtime_error("chdir failed");
}

TempFolder::~TempFolder()
{
    // Leave before deleting. A destructor must not throw, and going on would run later tests in a
    // deleted folder.
    if (!previous.empty() && chdir(previous.c_str()) != 0)
        std::abort();
    std::error_code ignored;
    // Read-only folders made by a test must not stop the clean-up.
    for (auto& entry : std::filesystem::recursive_directory_iterator(path, ignored))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    MakeParents(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool FileExists(const std::string& path)
{
    return std::filesystem::exists(path);
}

void MakeParents(const std::string& path)
{
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent);
}
