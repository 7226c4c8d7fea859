/*
 * Opens loopback connections, sends bytes unaltered and reads what comes back under a time guard.
 * Exchange joins the steps, from connecting to closing, and StatusOf picks the code out of such an
 * answer. Whoever calls ConnectLoopback directly owns the descriptor and must close it.
 */
#include "support/http_raw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bounds each wait for data, starting afresh after every piece received.
constexpr int kGuardMs = 60000;

} // namespace

uint16_t FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    // Binding to port 0 lets the system choose a free port, which getsockname then reads back.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

int ConnectLoopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test program. A send may take only part of the bytes, hence the loop.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string ReadUntilClosed(int fd)
{
    std::string answer;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kGuardMs) <= 0)
            break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
}

std::string Exchange(uint16_t port, const std::string& request)
{
    const int fd = ConnectLoopback(port);
    if (fd < 0)
        return {};
    // The result is ignored because a server may answer and close before taking the whole request,
    // and that answer still counts.
    SendAll(fd, request);
    std::string answer = ReadUntilClosed(fd);
    close(fd);
    return answer;
}

int StatusOf(const std::string& answer)
{
    // "HTTP/1.1 200 OK"
    if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0)
        return 0;
    const size_t space = answer.find(' ');
    return space == std::string::npos ? 0 : std::atoi(answer.c_str() + space + 1);
}

bool ClosedByPeer(int fd)
{
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kGuardMs) <= 0)
            return false;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // An orderly close (0) and a reset (-1) both count as closed; data that came earlier is
        // read and dropped.
        if (n <= 0)
            return true;
    }
}
