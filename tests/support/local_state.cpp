#include "support/local_state.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Clears the capabilities that let root pass permission bits from the effective set, and with
// forGood from the permitted set too, which no later call can undo.
bool DropPermissionOverrides(bool forGood)
{
    if (geteuid() != 0)
        return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[capability / 32].effective &= ~(1u << (capability % 32));
        if (forGood)
            data[capability / 32].permitted &= ~(1u << (capability % 32));
    }
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

bool EnforceFilePermissions()
{
    return DropPermissionOverrides(false);
}

std::optional<bool> InChildWherePermissionsBind(const std::function<bool()>& work)
{
    const pid_t child = fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0)
        _exit(!DropPermissionOverrides(true) ? 2 : work() ? 0 : 1);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return std::nullopt;
    return WEXITSTATUS(status) == 0;
}

bool EnterPrivateMounts()
{
    if (unshare(CLONE_NEWNS) != 0)
        return false;
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

FullDisk::FullDisk(const std::string& path, size_t bytes)
{
    std::filesystem::create_directories(path);
    // Absolute, since the test usually makes the folder its working directory.
    folder = std::filesystem::absolute(path).string();
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    mounted = mount("tilestash-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

FullDisk::~FullDisk()
{
    Free();
    if (mounted)
        umount2(folder.c_str(), MNT_DETACH);
}

void FullDisk::Fill()
{
    if (!mounted) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 0;
        limited = setrlimit(RLIMIT_FSIZE, &limit) == 0;
        return;
    }
    const std::string filler = folder + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    static const char block[4096] = {};
    // Whole blocks first, then single bytes into what is left of the last one.
    while (write(fd, block, sizeof block) > 0) {
    }
    while (write(fd, block, 1) > 0) {
    }
    close(fd);
}

void FullDisk::Free()
{
    if (limited) {
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_FSIZE, &limit);
        limited = false;
    }
    if (mounted)
        unlink((folder + "/filler").c_str());
}

bool ReturnsWithin(const std::function<void()>& work, std::chrono::milliseconds limit,
                   const std::function<void()>& release)
{
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([&] {
        work();
        done.set_value();
    });
    const bool inTime = finished.wait_for(limit) == std::future_status::ready;
    if (!inTime)
        while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            release();
    worker.join();
    return inTime;
}

void ReleasePipe(const std::string& path)
{
    // Whichever end the blocked open waits for: a writer waits for a reader and the other way
    // round. A non-blocking open of the write end fails unless a reader waits.
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
}
