#include "platform/filesystem.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::vector<DirEntry> ListDirectory(const std::string& folder)
{
    std::vector<DirEntry> entries;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return entries;
    while (dirent* item = readdir(dir)) {
        std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        DirEntry entry{name, false};
        if (item->d_type != DT_UNKNOWN && item->d_type != DT_LNK) {
            entry.isDirectory = item->d_type == DT_DIR;
        } else {
            struct stat info {};
            entry.isDirectory = stat((folder + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        entries.push_back(std::move(entry));
    }
    closedir(dir);
    return entries;
}

void MakeFolder(const std::string& path)
{
    mkdir(path.c_str(), 0777);
}

namespace {

bool WriteAll(int fd, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool ReadExactlyAt(int fd, void* buffer, size_t size, int64_t offset)
{
    char* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, bytes + done, size - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string TemporaryNameBeside(const std::string& path)
{
    static std::atomic<unsigned> counter{0};
    return path + "." + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".part";
}

int64_t HoleBytesAt(int fd, int64_t offset, int64_t limit)
{
    const off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0)
        return errno == ENXIO ? limit : 0; // no data from offset on: a hole up to the end
    return std::min<int64_t>(static_cast<int64_t>(data) - offset, limit);
}

bool WriteFileWhole(const std::string& path, const void* data, size_t size)
{
    const std::string temp = TemporaryNameBeside(path);

    // Where the system offers it, the file is first written without any name and then
    // linked into place: one change to the folder instead of two, which matters when many
    // writers fill one folder, and nothing at all is left if the program dies half-way.
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        bool written = WriteAll(fd, data, size);
        if (written) {
            char self[64];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
            if (linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                if (close(fd) == 0)
                    return true;
                unlink(path.c_str());
                return false;
            }
            // An existing target is replaced through a named temporary file.
            if (errno == EEXIST && linkat(AT_FDCWD, self, AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                bool ok = close(fd) == 0 && rename(temp.c_str(), path.c_str()) == 0;
                if (!ok)
                    unlink(temp.c_str());
                return ok;
            }
        }
        close(fd);
        if (!written)
            return false;
        // Links are refused here (no /proc, for one): write it the named way.
    }

    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, data, size);
    ok = close(fd) == 0 && ok;
    if (ok)
        ok = rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

namespace {

// A descriptor of a regular file open for reading, or -1.
int OpenRegular(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::FILE* OpenFileForReading(const std::string& path)
{
    const int fd = OpenRegular(path);
    if (fd < 0)
        return nullptr;
    const int flags = fcntl(fd, F_GETFL);
    std::FILE* file = flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : fdopen(fd, "rb");
    if (!file)
        close(fd);
    return file;
}

bool ReadFileWhole(const std::string& path, std::string& out, size_t limit)
{
    const int fd = OpenRegular(path);
    if (fd < 0)
        return false;
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && info.st_size >= 0 && static_cast<uint64_t>(info.st_size) <= limit;
    if (ok) {
        out.resize(static_cast<size_t>(info.st_size));
        ok = ReadExactlyAt(fd, out.data(), out.size(), 0);
    }
    close(fd);
    return ok;
}

bool FileOpensForReading(const std::string& path)
{
    const int fd = OpenRegular(path);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}
