#pragma once
// Directory listing, folder creation and whole-file writes over POSIX.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct DirEntry {
    std::string name;
    bool isDirectory = false;
};

// The entries of a folder in the order the system lists them, without "." and "..".
// A folder that cannot be listed gives no entries.
std::vector<DirEntry> ListDirectory(const std::string& folder);

// Creates one folder; an existing folder (or any failure) is not reported,
// since a later file creation inside it tells.
void MakeFolder(const std::string& path);

// Reads exactly size bytes at offset; false when the file ends first or a read fails.
bool ReadExactlyAt(int fd, void* buffer, size_t size, int64_t offset);

// A name beside path for a file being written before it is renamed into path's place,
// "<path>.<pid>-<n>.part", which no reader of the cache tree or of the program folder accepts.
std::string TemporaryNameBeside(const std::string& path);

// How many of the bytes from offset on, up to limit, lie in a hole of a sparse file and so
// read as zeros without being stored; 0 where the system cannot tell.
int64_t HoleBytesAt(int fd, int64_t offset, int64_t limit);

// The file's bytes on the disk, as a writer needs before the file gets its name; false when
// that fails.
bool SyncFile(const std::string& path);
// The folder of path on the disk, as a writer needs after a file got its name there.
bool SyncFolderOf(const std::string& path);

// Whether a PendingFile reaches the disk before it takes its name and its name after: a power
// cut then leaves the old file or the whole new one. Tiles need not: an empty or cut tile is
// taken for no tile, and fetched again.
enum class Durability { Synced, Unsynced };

// A file written in its target's folder that takes the target's place only once it is whole,
// so the target is either its old self or complete, never cut short. Where the system allows,
// the file has no name until then and nothing at all is left if the writer dies; otherwise it
// is given a TemporaryNameBeside the target while it is written or put in place, in the
// folder aside when one is given (on the target's file system; else beside the target), so
// that RemoveStaleTemporaries of that one folder clears what writers that no longer run left.
class PendingFile {
public:
    // Creates the file; Descriptor() is -1 when that fails.
    explicit PendingFile(const std::string& path, const std::string& aside = {},
                         Durability durability = Durability::Synced);
    // Without Commit, the file vanishes.
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int Descriptor() const { return fd; }
    // Closes the file and puts it in the target's place, replacing what was there. False, with
    // the target untouched and nothing left behind, when that fails.
    bool Commit();

private:
    // A name of its own for the file, in the folder aside where that is on the target's file
    // system.
    std::string NamedTemporary() const;

    std::string path;
    std::string aside;
    Durability durability;
    std::string temporary; // empty while the file has no name
    int fd = -1;
};

// From now on every PendingFile of the process is written under a name, as on the file
// systems that have no unnamed files.
void UseOnlyNamedTemporaries();

// The name a writer that replaces path by a rename gives its file: path itself where nothing
// or a regular file stands there; the file a symbolic link at path leads to, so that the link
// stays and its target is replaced; empty for anything else (a folder, a pipe, a device, a link
// leading nowhere or to one of those), which is no writer's to replace, and for a file the
// process may not write, since a rename would replace it all the same.
std::string ReplaceableTarget(const std::string& path);

// Writes the bytes through a PendingFile (its temporary name, if any, in aside). On failure
// nothing is left behind and false is returned.
bool WriteFileWhole(const std::string& path, const void* data, size_t size, const std::string& aside = {},
                    Durability durability = Durability::Synced);

// Removes, from the folder of path, the temporary files of PendingFile writers that no longer
// run: those of other processes, and only those, stay.
void RemoveStaleTemporaries(const std::string& path);

// Opens a regular file for binary reading; none for anything else under the name (a folder,
// a pipe, a device), which is never waited on: a pipe without a writer would block an
// ordinary open for good.
std::FILE* OpenFileForReading(const std::string& path);

// The same as a descriptor for reading at offsets; -1 for anything but a regular file.
int OpenDescriptorForReading(const std::string& path);

// Why OpenFileForReading fails for path, as the system says it ("No such file or directory",
// "Is a directory"), or "not a regular file".
std::string WhyNotReadable(const std::string& path);

// The whole content of a regular file of at most limit bytes; false for anything else, a
// larger file, or a read that comes up short.
bool ReadFileWhole(const std::string& path, std::string& out, size_t limit);

// What tells one version of a file from another: its modification time in nanoseconds since
// the epoch, its size and its inode.
struct FileStamp {
    int64_t modifiedNs = 0;
    int64_t size = 0;
    uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

// The same, with the stamp of the file that was read.
bool ReadFileWhole(const std::string& path, std::string& out, size_t limit, FileStamp& stamp);

// The stamp of an open file; false when the system cannot tell.
bool FileStampOf(int fd, FileStamp& stamp);

// Whether the name is a regular file that can be opened for reading.
bool FileOpensForReading(const std::string& path);
// The same for a file that holds at least one byte, as every tile does: an empty one is what
// a power cut leaves of a tile written unsynced.
bool FileWithBytesOpensForReading(const std::string& path);

enum class FolderListing {
    Listed,
    // The folder, or one above it, does not exist: no name inside it opens either.
    Absent,
    // It exists but cannot be listed, or the listing broke off: names inside may still open.
    Unlistable,
};

// Lists folders for the names FileOpensForReading(folder + "/" + name) would hold for, without
// opening any. Whether the process reads every file whatever its permission bits say is asked
// once, when it is made, since that costs a call: one is made for a job, not kept, as the answer
// can change. Visit may run on several threads at once.
class ReadableFileLister {
public:
    ReadableFileLister();

    // What a listed name must be to be visited.
    enum class Wanted {
        No,
        Opens,          // what FileOpensForReading holds for
        OpensWithBytes, // what FileWithBytesOpensForReading holds for
    };

    // Visits, in one listing of the folder, every name that wanted accepts and that would open:
    // the listed type passes over folders, pipes, sockets and devices, and only a wanted name
    // is checked further (its target's type, for a symbolic link; its size where asked; read
    // permission).
    FolderListing Visit(const std::string& folder, const std::function<Wanted(const char* name)>& wanted,
                        const std::function<void(const char* name)>& visit) const;

private:
    bool readsAll;
};

// The modification time of a regular file in seconds since the epoch; false when there is no
// such file.
bool FileModifiedTime(const std::string& path, int64_t& seconds);

// The size in bytes of a regular file; false when there is no such file.
bool FileSize(const std::string& path, int64_t& bytes);

// Sets a file's modification time to now, leaving its bytes alone; false when that fails.
bool TouchFile(const std::string& path);
