/*
 * Tests whether a TCP port accepts connections, and runs a child process that is to serve on one.
 * Start forks and executes the program, then asks PortAnswers repeatedly until it answers, the
 * child exits or the wait runs out. pid ties the calls together: positive from the fork until the
 * child is waited for, it tells Start to refuse and Stop to act.
 */
#include "platform/local_service.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

bool PortAnswers(const std::string& host, int port, int timeoutMs)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!answers && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        // A socket becomes writable when the connection fails as well, so SO_ERROR decides whether
        // it was made.
        answers = poll(&waiting, 1, timeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                  error == 0;
    }
    close(fd);
    return answers;
}

CLocalService::~CLocalService()
{
    Stop();
}

bool CLocalService::Start(const std::string& program, const std::string& host, int port)
{
    if (pid > 0 || access(program.c_str(), X_OK) != 0)
        return false;
    const std::string portText = std::to_string(port);
    // Built before the fork, since the child of a threaded process must not allocate memory.
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--host"),
                               const_cast<char*>(host.c_str()), const_cast<char*>("--port"),
                               const_cast<char*>(portText.c_str()), nullptr};
    const pid_t parent = getpid();
    // The service's life, from here to Stop: it serves until told to end, and ends by itself
    // should this program die without telling it.
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // Only calls that are safe in the child of a threaded process.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before the prctl call sends no signal; a changed parent pid reveals
        // that case.
        if (getppid() != parent)
            _exit(127);
        const int nowhere = open("/dev/null", O_RDWR);
        if (nowhere >= 0) {
            dup2(nowhere, STDIN_FILENO);
            dup2(nowhere, STDOUT_FILENO);
        }
        // The signal mask survives execv: a SIGTERM blocked in the calling thread would stay
        // blocked in the service and Stop's signal would wait unseen.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    pid = child;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    while (std::chrono::steady_clock::now() < limit) {
        if (PortAnswers(host, port, 200))
            return true;
        int status = 0;
        // An early exit, such as 127 after a failed execv, ends the wait. The child is reaped
        // here, so pid is reset lest Stop signal a number since reused.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Stop();
    return false;
}

void CLocalService::Stop()
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status = 0;
    // Zero means the child still runs. After 3 s SIGKILL, which cannot be caught, makes the
    // blocking wait short.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid = -1;
}
