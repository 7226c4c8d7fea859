#include "platform/working_folder.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TILESTASH_INSTALL_BINDIR
#define TILESTASH_INSTALL_BINDIR ""
#endif

namespace {

std::function<std::string()>& ExecutablePathSource()
{
    static std::function<std::string()> source;
    return source;
}

bool IsAbsolute(const char* path)
{
    return path && path[0] == '/';
}

std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// base, an absolute path, followed by rest, which starts with its separator.
std::string Under(const std::string& base, const char* rest)
{
    const std::string trimmed = WithoutTrailingSlashes(base);
    return (trimmed == "/" ? "" : trimmed) + rest;
}

bool IsFolder(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// With the effective identity, so that a read-only mount, an access list or dropped
// privileges count as they would for a write.
bool CanCreateFilesIn(const std::string& folder)
{
    return IsFolder(folder) && faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool SameFolder(const std::string& a, const std::string& b)
{
    if (a.empty() || b.empty())
        return false;
    char realA[PATH_MAX];
    char realB[PATH_MAX];
    if (realpath(a.c_str(), realA) && realpath(b.c_str(), realB))
        return std::string(realA) == realB;
    return WithoutTrailingSlashes(a) == WithoutTrailingSlashes(b);
}

// Like "mkdir -p" for an absolute path; folders it makes are the user's alone, as the data
// folders of a user are.
bool MakeFolderTree(const std::string& path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && !IsFolder(part))
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

std::string CurrentFolder()
{
    std::string path(PATH_MAX, '\0');
    if (!getcwd(path.data(), path.size()))
        return {};
    path.resize(path.find('\0'));
    return path;
}

} // namespace

std::string ExecutablePath()
{
    if (ExecutablePathSource())
        return ExecutablePathSource()();
    // The whole path, however long: a cut-off path would name another folder.
    std::string path(256, '\0');
    for (;;) {
        ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0)
            return {};
        if (size_t(length) < path.size()) {
            path.resize(size_t(length));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

void SetExecutablePathSeam(std::function<std::string()> seam)
{
    ExecutablePathSource() = std::move(seam);
}

std::string WorkingFolderOf(const std::string& executablePath)
{
    size_t slash = executablePath.rfind('/');
    return slash == std::string::npos ? std::string() : executablePath.substr(0, slash + 1);
}

std::string DataFolderFor(const char* xdgDataHome, const char* home)
{
    if (IsAbsolute(xdgDataHome))
        return Under(xdgDataHome, "/Tilestash");
    if (IsAbsolute(home))
        return Under(home, "/.local/share/Tilestash");
    return {};
}

std::string ChooseWorkingFolder(const std::string& programFolder, const std::string& installFolder,
                                const std::string& dataFolder)
{
    if (!programFolder.empty() && !SameFolder(programFolder, installFolder) && CanCreateFilesIn(programFolder))
        return programFolder;
    if (!dataFolder.empty() && MakeFolderTree(dataFolder) && CanCreateFilesIn(dataFolder))
        return dataFolder;
    return programFolder;
}

std::string EnterWorkingFolder()
{
    const char* home = std::getenv("HOME");
    if (!IsAbsolute(home)) {
        const passwd* user = getpwuid(getuid());
        home = user ? user->pw_dir : nullptr;
    }
    const std::string folder = ChooseWorkingFolder(WorkingFolderOf(ExecutablePath()), TILESTASH_INSTALL_BINDIR,
                                                   DataFolderFor(std::getenv("XDG_DATA_HOME"), home));
    if (!folder.empty() && chdir(folder.c_str()) != 0) {
        // The folder stays as it was; the folder in use is still told truly below.
    }
    return CurrentFolder();
}
