/*
 * Moves the calling process into a new network namespace and brings its loopback interface up,
 * remembering the outcome in one flag for the whole process.
 */
#include "support/own_network.h"

#include <cstdio>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool entered = false;

bool WriteFile(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel takes an id map in a single write, so a short write counts as failure and is not
    // continued.
    const bool whole = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return whole;
}

bool LoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    // The current flags are read first so that setting the two below keeps the others.
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

} // namespace

bool EnterOwnLoopback()
{
    if (unshare(CLONE_NEWNET) != 0) {
        // Without the privilege: a user namespace that maps the caller to itself grants it
        // within the new namespaces only.
        const uid_t uid = getuid();
        // Both ids are read before unshare, since an unmapped user namespace reports the overflow
        // ids instead. User 1000 then writes "1000 1000 1". Denying setgroups has to come before
        // gid_map, which an unprivileged process may not write otherwise.
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 || !WriteFile("/proc/self/setgroups", "deny") ||
            !WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    }
    entered = LoopbackUp();
    return entered;
}

bool HasOwnLoopback()
{
    return entered;
}
