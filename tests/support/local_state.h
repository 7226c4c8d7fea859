#pragma once
// Bad local state for tests: folders whose permission bits bind even for root, a small file
// system filled to the last byte, and a guard for operations that could block for good.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// Makes permission bits bind for this process and every thread it starts later: as root,
// drops the capabilities that override them. Call from main, before any thread starts.
// False when permissions still do not bind.
bool EnforceFilePermissions();

// Runs work in a child process in which permission bits bind for good: as root the child
// gives up the capabilities that override them, also from its permitted set, so that access()
// answers as it would for an unprivileged user. What work returned; none when the child could
// not make permission bits bind or did not end by itself.
std::optional<bool> InChildWherePermissionsBind(const std::function<bool()>& work);

// Gives the process (and its later threads) a mount table of its own, so that the small file
// systems of FullDisk vanish with it. Call from main, before any thread starts.
bool EnterPrivateMounts();

// A folder on which no byte can be written any more: a small in-memory file system mounted
// there and filled up, where the machine allows mounting; otherwise a file-size limit of 0
// for the whole process, which fails every write the same way. Files and folders made
// before Fill stay readable.
class FullDisk {
public:
    // Creates folder, and mounts the small file system there if possible.
    explicit FullDisk(const std::string& folder, size_t bytes = 1 << 20);
    ~FullDisk();
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    // Uses up every byte that is left.
    void Fill();
    // Gives the space back.
    void Free();
    bool Mounted() const { return mounted; }

private:
    std::string folder;
    bool mounted = false;
    bool limited = false;
};

// Runs work on a thread of its own; if it has not returned within limit, calls release
// (which must unblock it) and waits for it. True when it returned within the limit.
bool ReturnsWithin(const std::function<void()>& work, std::chrono::milliseconds limit,
                   const std::function<void()>& release);

// Ends a blocked open of a pipe at path by opening its other end once.
void ReleasePipe(const std::string& path);
