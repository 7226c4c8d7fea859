#pragma once
// The local map service a desktop start needs: the installed program asks its built-in source at
// the service's default local address, where nothing answers unless someone started it. When
// so, the service installed beside the program is started for the session and ended with it.

#include <string>
#include <sys/types.h>

// Whether something accepts a connection at host:port (a numeric IPv4 address) within timeoutMs.
bool PortAnswers(const std::string& host, int port, int timeoutMs);

class CLocalService {
public:
    CLocalService() = default;
    // Ends the service if it was started.
    ~CLocalService();
    CLocalService(const CLocalService&) = delete;
    CLocalService& operator=(const CLocalService&) = delete;

    // Starts program --host host --port port, its output going nowhere, and waits until it
    // answers (at most a few seconds); false when it could not be started or never answered.
    bool Start(const std::string& program, const std::string& host, int port);
    // Ends it: a polite signal, then, if it lingers, a kill; waited for either way.
    void Stop();
    bool Running() const { return pid > 0; }

    // How long Start waits for the service to answer.
    static constexpr int kAnswerWaitMs = 10000;

private:
    pid_t pid = -1;
};
