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

// At most this many KeptOpen of the process hold what they keep at once, besides what a read
// under way still holds: a small share of the usual limit of 1,024 descriptors, each of them
// holding a few at most.
inline constexpr size_t kFilesKeptOpen = 64;

// A place among the things kept open, whatever holds the descriptors: one list for the whole
// process, the one used most recently first, since the limit it keeps under is the process's.
// What is let go is freed outside the list's lock, by whoever holds it last.
class KeptOpenPlace {
public:
    KeptOpenPlace() = default;
    ~KeptOpenPlace() { Forget(); }
    KeptOpenPlace(const KeptOpenPlace&) = delete;
    KeptOpenPlace& operator=(const KeptOpenPlace&) = delete;

protected:
    // What is kept, now the most recent; none when nothing is.
    std::shared_ptr<const void> Recent() const;
    // Keeps opened as the most recent, letting the least recent of the process go past the
    // bound; where another thread was first, what it kept is kept and returned.
    std::shared_ptr<const void> Keep(std::shared_ptr<const void> opened) const;
    // Lets go of what is kept.
    void Forget() const;

private:
    friend class KeptOpenList;
    // Under the list's lock: what is kept, and its place in the list.
    mutable std::shared_ptr<const void> kept;
    mutable std::list<const KeptOpenPlace*>::iterator place;
};

// The same place for a T, an open thing that closes what it holds when it is destroyed.
template <class T>
class KeptOpen : private KeptOpenPlace {
public:
    std::shared_ptr<const T> Recent() const { return std::static_pointer_cast<const T>(KeptOpenPlace::Recent()); }
    std::shared_ptr<const T> Keep(std::shared_ptr<const T> opened) const
    {
        return std::static_pointer_cast<const T>(KeptOpenPlace::Keep(std::move(opened)));
    }
    void Forget() const { KeptOpenPlace::Forget(); }
};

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
    std::string path; // empty while closed
    FileStamp stamp;
    KeptOpen<OpenDescriptor> descriptor;
};

// Raises the process's soft limit of open descriptors to its hard limit, as far as the system
// lets it; called at the start, before any thread.
void RaiseDescriptorLimit();
