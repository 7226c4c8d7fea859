/*
 * Wraps POSIX calls for listing, reading, stamping and replacing files. Writing goes through
 * PendingFile: the constructor opens an unnamed or a temporary file, the caller fills the
 * descriptor, and Commit syncs it if asked, closes it and gives it the target's name; the
 * destructor clears up what Commit did not finish. Named temporaries carry the process id, which
 * RemoveStaleTemporaries reads back to find those whose writer is gone. Opening a file to read its
 * content goes through OpenRegular, which admits regular files only.
 */
#include "platform/filesystem.h"

#include "platform/failure_note.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
        // The listed type settles most entries without a further call. A link or an unknown type
        // needs stat, which follows links, so a link to a folder counts as a folder and a broken
        // link does not.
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

// A write may take fewer bytes than asked, so the rest is offered again from where it stopped.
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

// Uses pread, which leaves the descriptor's own offset alone. A return of 0 means the file ended
// before size bytes were read.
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

namespace {

constexpr const char* kTemporaryEnd = ".part";

// "a/7.png" gives "a", "7.png" gives "." and "/7.png" gives "/", so the result can always be
// opened as a folder.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// The writer's process id in a name "<target>.<pid>-<n>.part", or 0 for any other name.
pid_t TemporaryWriter(const std::string& name)
{
    const size_t endLength = std::strlen(kTemporaryEnd);
    if (name.size() <= endLength || name.compare(name.size() - endLength, endLength, kTemporaryEnd) != 0)
        return 0;
    // Parsed from the end, since the target's name may itself hold dots and digits. In
    // "7.png.412-3.part", at is 11, the counter begins at 10 after the "-", the id begins at 6
    // after the ".", and 412 is returned.
    size_t at = name.size() - endLength;
    auto digitsBefore = [&](size_t end) {
        size_t begin = end;
        while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9')
            --begin;
        return begin;
    };
    const size_t counterBegin = digitsBefore(at);
    if (counterBegin == at || counterBegin == 0 || name[counterBegin - 1] != '-')
        return 0;
    at = counterBegin - 1;
    const size_t pidBegin = digitsBefore(at);
    // Nine digits at most keep the number within a 32-bit pid_t and stol from throwing. A pidBegin
    // below 2 would leave no target name before the dot.
    if (pidBegin == at || at - pidBegin > 9 || pidBegin < 2 || name[pidBegin - 1] != '.')
        return 0;
    return static_cast<pid_t>(std::stol(name.substr(pidBegin, at - pidBegin)));
}

} // namespace

std::string TemporaryNameBeside(const std::string& path)
{
    // The id keeps running processes apart and the atomic counter keeps the threads of one process
    // apart.
    static std::atomic<unsigned> counter{0};
    return path + "." + std::to_string(getpid()) + "-" + std::to_string(counter++) + kTemporaryEnd;
}

namespace {

// Read when a PendingFile is constructed; one already open keeps the way it began.
std::atomic<bool> onlyNamed{false};

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Neither a rename nor a hard link can cross file systems, so a temporary elsewhere could not take
// the target's place. False also when either path cannot be examined.
bool SameFileSystem(const std::string& a, const std::string& b)
{
    struct stat first {}, second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

} // namespace

void UseOnlyNamedTemporaries()
{
    onlyNamed = true;
}

std::string PendingFile::NamedTemporary() const
{
    // With aside "tmp" and path "cache/7.png" the name is like "tmp/7.png.412-3.part"; otherwise
    // it is like "cache/7.png.412-3.part".
    if (!aside.empty() && SameFileSystem(aside, FolderOf(path)))
        return TemporaryNameBeside(aside + "/" + BaseName(path));
    return TemporaryNameBeside(path);
}

PendingFile::PendingFile(const std::string& target, const std::string& asideFolder, Durability durable)
    : path(target), aside(asideFolder), durability(durable)
{
    // Without a name, nothing at all is left if the writer dies, and a new file costs one
    // change to the folder instead of two, which matters when many writers fill one folder.
    // The file is linked in through /proc: without it, the named way is taken.
    static const bool linksThroughProc = access("/proc/self/fd", F_OK) == 0;
    // A file system without O_TMPFILE fails here, and the -1 leads on to the named way.
    fd = linksThroughProc && !onlyNamed ? open(FolderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1;
    if (fd >= 0)
        return;
    temporary = NamedTemporary();
    // O_EXCL refuses a name that already exists, so another file is never opened and overwritten.
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        NoteFailure(temporary, errno);
        // An empty name keeps the destructor from unlinking a file this object did not create.
        temporary.clear();
    }
}

// Serves each early return of Commit as well: whatever descriptor or temporary name is still held
// is released here. After a successful Commit both are already given up.
PendingFile::~PendingFile()
{
    if (fd >= 0)
        close(fd);
    if (!temporary.empty())
        unlink(temporary.c_str());
}

bool PendingFile::Commit()
{
    if (fd < 0)
        return false;
    const bool synced = durability == Durability::Synced;
    // The bytes must be on the disk before the name is, or a power cut could leave the name on an
    // incomplete file.
    if (synced && fsync(fd) != 0) {
        NoteFailure(path, errno);
        return false;
    }
    if (temporary.empty()) {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        // The entry under /proc is a symbolic link to the open file; AT_SYMLINK_FOLLOW links that
        // file rather than the entry itself.
        if (linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            // Some file systems report a failed write only at close. The name is then taken away
            // again; no earlier file is lost, since linkat succeeds only where none stood.
            const bool closed = close(fd) == 0;
            // Cleared whatever close returned, so the destructor cannot close a number that
            // another thread may have been given since.
            fd = -1;
            if (!closed) {
                NoteFailure(path, errno);
                unlink(path.c_str());
            }
            // The name is in place; a folder that cannot be synced leaves it there, as it stands.
            if (closed && synced)
                SyncFolderOf(path);
            return closed;
        }
        // No link can replace a file: an existing target is replaced through a name of its own.
        if (errno != EEXIST) {
            NoteFailure(path, errno);
            return false;
        }
        const std::string named = NamedTemporary();
        if (linkat(AT_FDCWD, self, AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            NoteFailure(path, errno);
            return false;
        }
        // From here the destructor removes this name if the close or the rename below fails.
        temporary = named;
    }
    const bool closed = close(fd) == 0;
    fd = -1;
    // The rename swaps the target in one step, so a reader opening the path finds the old file or
    // the new one.
    if (!closed || rename(temporary.c_str(), path.c_str()) != 0) {
        NoteFailure(path, errno);
        return false;
    }
    // The name has moved to the target, so the destructor has nothing left to unlink.
    temporary.clear();
    if (synced)
        SyncFolderOf(path);
    return true;
}

bool SyncFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when fsync
    // failed.
    return close(fd) == 0 && synced;
}

bool SyncFolderOf(const std::string& path)
{
    // Syncing a file does not secure its entry in the folder; that takes an fsync of the folder
    // itself.
    const int fd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

int64_t HoleBytesAt(int fd, int64_t offset, int64_t limit)
{
    // Finds the next stored byte: from offset 4096 with data at 12288 the hole is 8192 bytes, cut
    // to limit if that is smaller. This moves the descriptor's own offset, which ReadExactlyAt
    // does not use.
    const off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0)
        return errno == ENXIO ? limit : 0; // no data from offset on: a hole up to the end
    return std::min<int64_t>(static_cast<int64_t>(data) - offset, limit);
}

std::string ReplaceableTarget(const std::string& path)
{
    struct stat info {};
    // lstat describes a link itself, so a link leading nowhere is told from a free name and fails
    // below instead of being returned as path.
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return path;
        NoteFailure(path, errno);
        return {};
    }
    std::string target = path;
    if (S_ISLNK(info.st_mode)) {
        char* resolved = realpath(path.c_str(), nullptr);
        // On success info describes the link's target, which the type checks below then judge.
        if (!resolved || stat(resolved, &info) != 0) {
            NoteFailure(path, errno);
            std::free(resolved);
            return {};
        }
        target = resolved;
        std::free(resolved);
    }
    if (S_ISDIR(info.st_mode)) {
        NoteFailure(path, EISDIR);
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        NoteFailure(path, "not a regular file");
        return {};
    }
    if (access(target.c_str(), W_OK) != 0) {
        NoteFailure(path, errno);
        return {};
    }
    return target;
}

bool WriteFileWhole(const std::string& path, const void* data, size_t size, const std::string& aside,
                    Durability durability)
{
    // The constructor and Commit note their own failures; only a failed write is noted here. On an
    // early return the destructor discards the file.
    PendingFile file(path, aside, durability);
    if (file.Descriptor() < 0)
        return false;
    if (!WriteAll(file.Descriptor(), data, size)) {
        NoteFailure(path, errno);
        return false;
    }
    return file.Commit();
}

void RemoveStaleTemporaries(const std::string& path)
{
    const std::string folder = FolderOf(path);
    for (const DirEntry& entry : ListDirectory(folder)) {
        // Gives 0 for names of any other form, which are kept. This process's own files are kept
        // too, since another of its threads may still be writing them. Signal 0 sends nothing and
        // only tells whether the process exists.
        const pid_t writer = TemporaryWriter(entry.name);
        // A process that cannot be signalled but exists still runs.
        if (!entry.isDirectory && writer > 0 && writer != getpid() && kill(writer, 0) != 0 && errno == ESRCH)
            unlink((folder + "/" + entry.name).c_str());
    }
}

namespace {

// A descriptor of a regular file open for reading, or -1; info describes it.
int OpenRegular(const std::string& path, struct stat& info)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Checked on the descriptor, not the path, so the answer holds for the file opened even if the
    // name is replaced meanwhile.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

int OpenRegular(const std::string& path)
{
    struct stat info {};
    return OpenRegular(path, info);
}

FileStamp StampOf(const struct stat& info)
{
    // 5 seconds and 20 nanoseconds become 5000000020.
    return FileStamp{static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                     static_cast<int64_t>(info.st_size), static_cast<uint64_t>(info.st_ino)};
}

} // namespace

std::FILE* OpenFileForReading(const std::string& path)
{
    const int fd = OpenRegular(path);
    if (fd < 0)
        return nullptr;
    // O_NONBLOCK was needed only for the open. Once fdopen succeeds the stream owns the descriptor
    // and fclose closes it; until then it is closed here.
    const int flags = fcntl(fd, F_GETFL);
    std::FILE* file = flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : fdopen(fd, "rb");
    if (!file)
        close(fd);
    return file;
}

int OpenDescriptorForReading(const std::string& path)
{
    return OpenRegular(path);
}

std::string WhyNotReadable(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return std::strerror(errno);
    if (S_ISDIR(info.st_mode))
        return std::strerror(EISDIR);
    if (!S_ISREG(info.st_mode))
        return "not a regular file";
    // Tried only to learn the system's reason, such as a refused permission. If it opens after
    // all, the general text below is returned.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    close(fd);
    return "cannot be read";
}

bool ReadFileWhole(const std::string& path, std::string& out, size_t limit)
{
    FileStamp stamp;
    return ReadFileWhole(path, out, limit, stamp);
}

bool ReadFileWhole(const std::string& path, std::string& out, size_t limit, FileStamp& stamp)
{
    struct stat info {};
    const int fd = OpenRegular(path, info);
    if (fd < 0)
        return false;
    // Taken from the open file before its bytes are read, and set even when the size or the read
    // then makes the result false.
    stamp = StampOf(info);
    bool ok = info.st_size >= 0 && static_cast<uint64_t>(info.st_size) <= limit;
    // The limit is checked before memory is taken: with a limit of 100, a file of 101 bytes leaves
    // out unchanged. A read that comes up short leaves out resized.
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

bool FileWithBytesOpensForReading(const std::string& path)
{
    const int fd = OpenRegular(path);
    if (fd < 0)
        return false;
    struct stat info {};
    const bool hasBytes = fstat(fd, &info) == 0 && info.st_size > 0;
    close(fd);
    return hasBytes;
}

namespace {

// Whether the process reads any file whatever its permission bits say (as root normally
// does): then an open for reading is refused by no permission, and asking costs a call per
// file for nothing.
bool ReadsOverridePermissions()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // A failed query counts as no override, which merely costs a permission check per file.
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // Both capabilities tested have numbers below 32, so the first of the two 32-bit words holds
    // them.
    const uint32_t effective = data[0].effective;
    return (effective & (1u << CAP_DAC_OVERRIDE)) != 0 || (effective & (1u << CAP_DAC_READ_SEARCH)) != 0;
}

} // namespace

ReadableFileLister::ReadableFileLister() : readsAll(ReadsOverridePermissions())
{
}

FolderListing ReadableFileLister::Visit(const std::string& folder, const std::function<Wanted(const char* name)>& wanted,
                                        const std::function<void(const char* name)>& visit) const
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return errno == ENOENT || errno == ENOTDIR ? FolderListing::Absent : FolderListing::Unlistable;
    const int fd = dirfd(dir);
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each round because the callbacks and checks below may set it.
        errno = 0;
        const dirent* item = readdir(dir);
        if (!item)
            break;
        const unsigned char type = item->d_type;
        if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN)
            continue;
        const Wanted want = wanted(item->d_name);
        if (want == Wanted::No)
            continue;
        struct stat info {};
        // A listed regular file needs no stat unless its size matters. The flag 0 follows links,
        // so a link is judged by its target.
        if ((type != DT_REG || want == Wanted::OpensWithBytes) &&
            (fstatat(fd, item->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)))
            continue;
        if (want == Wanted::OpensWithBytes && info.st_size == 0)
            continue;
        // The permission an open for reading would be refused by.
        if (!readsAll && faccessat(fd, item->d_name, R_OK, AT_EACCESS) != 0)
            continue;
        // The name lies in readdir's buffer and may be overwritten by the next round, so a visitor
        // that keeps it must copy it.
        visit(item->d_name);
    }
    // Saved before closedir, which may change errno.
    const bool broken = errno != 0;
    closedir(dir);
    return broken ? FolderListing::Unlistable : FolderListing::Listed;
}

bool FileModifiedTime(const std::string& path, int64_t& seconds)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    seconds = static_cast<int64_t>(info.st_mtim.tv_sec);
    return true;
}

// Unlike the calls by path, this takes any kind of open file.
bool FileStampOf(int fd, FileStamp& stamp)
{
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return false;
    stamp = StampOf(info);
    return true;
}

bool FileSize(const std::string& path, int64_t& bytes)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    bytes = static_cast<int64_t>(info.st_size);
    return true;
}

bool TouchFile(const std::string& path)
{
    // Null times set both the access and the modification time to now.
    return utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0;
}
