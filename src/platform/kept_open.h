#pragma once
// Files read now and then for as long as the program runs, more of them than the process may
// hold open (a folder of ten thousand packs): each is opened again when it is read and stays
// open while it is among the few read most recently, so that the descriptors the program holds
// stay bounded whatever the number of files. Several threads may read one file at once.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "platform/filesystem.h"

// An open descriptor, closed when the last holder lets it go.
class OpenDescriptor {
public:
    explicit OpenDescriptor(int fd) : fd(fd) {}
    ~OpenDescriptor();
    OpenDescriptor(const OpenDescriptor&) = delete;
    OpenDescriptor& operator=(const OpenDescriptor&) = delete;
    const int fd;
};

class KeptOpenFile {
public:
    KeptOpenFile() = default;
    // Closes the file; a read under way keeps its descriptor until it ends.
    ~KeptOpenFile() { Close(); }
    KeptOpenFile(const KeptOpenFile&) = delete;
    KeptOpenFile& operator=(const KeptOpenFile&) = delete;

    // Opens the regular file at path for reading: the version it is now is the one read from
    // then on. False, with errno telling why, when it cannot be opened (a folder, a pipe).
    bool Open(const std::string& path);
    // Lets the file go: no read reaches it any more.
    void Close();
    // The file's descriptor, open until the holder lets it go; none when the file is closed,
    // cannot be opened again, or what stands under its name is no longer the version opened
    // (replaced or changed since), whose index would point beside its bytes.
    std::shared_ptr<const OpenDescriptor> Descriptor() const;
    // Reads exactly size bytes at offset; false when there is no descriptor or the file ends first.
    bool ReadAt(void* buffer, size_t size, int64_t offset) const;
    // The version opened.
    const FileStamp& Stamp() const { return stamp; }

private:
    friend class KeptOpenFiles;
    std::string path; // empty while closed
    FileStamp stamp;
    // Under the lock of the files kept open: the descriptor while it is kept, and its place
    // among them.
    mutable std::shared_ptr<const OpenDescriptor> kept;
    mutable std::list<const KeptOpenFile*>::iterator place;
};

// At most this many KeptOpenFiles of the process hold a descriptor at once, besides those a
// read under way still holds: a small share of the usual limit of 1,024.
inline constexpr size_t kFilesKeptOpen = 64;

// Raises the process's soft limit of open descriptors to its hard limit, as far as the system
// lets it; called at the start, before any thread.
void RaiseDescriptorLimit();
