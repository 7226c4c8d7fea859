/*
 * Runs a real nginx as a child process for tests, with its configuration, logs and temporary
 * folders under one fresh directory in /tmp. The constructor writes the configuration, starts the
 * program and waits for a connection; a negative pid afterwards means that no server is running.
 * Tests then fetch through Url and learn what was asked by parsing the access log, whose line
 * format is set in the constructor and read back in Requests, so the two must change together. The
 * destructor stops the child before it removes the directory.
 */
#include "support/nginx_server.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "support/child_program.h"
#include "support/http_raw.h"
#include "support/wait.h"

namespace {

const char* const kNginx = "/usr/sbin/nginx";

// nginx resolves a relative root against its own prefix, not the caller's working directory, so
// the path is made absolute first.
std::string Absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char here[PATH_MAX];
    return std::string(getcwd(here, sizeof here) ? here : ".") + "/" + path;
}

} // namespace

std::string NginxMissing()
{
    return access(kNginx, X_OK) == 0 ? std::string() : std::string("nginx is not installed");
}

NginxServer::NginxServer(const std::string& folder)
{
    char name[] = "/tmp/tilestash-nginx-XXXXXX";
    // Without a directory nothing is started: root stays empty and pid stays -1, which the
    // destructor checks separately.
    if (!mkdtemp(name))
        return;
    root = name;
    const std::string served = Absolute(folder);
    // A port taken by someone else between the look and the listen is tried again.
    for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
        port = FreeLoopbackPort();
        // The temporary stream is closed at the end of this statement, so the configuration is
        // complete on disk before nginx starts. With the daemon and the master process off, the
        // child is the server itself and pid is the process to signal. "always" is needed because
        // add_header otherwise leaves out a 429 answer.
        std::ofstream(root + "/nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << root << "/nginx.pid;\nerror_log " << root << "/error.log;\n"
            << "events { worker_connections 256; }\n"
            << "http {\n"
            << "  log_format parts '$status $body_bytes_sent \"$uri\" \"$http_range\" \"$http_if_range\" "
               "\"$http_user_agent\"';\n"
            << "  access_log " << root << "/access.log parts;\n"
            << "  keepalive_requests 1000000;\n"
            << "  client_body_temp_path " << root << "/body;\n  proxy_temp_path " << root << "/proxy;\n"
            << "  fastcgi_temp_path " << root << "/fastcgi;\n  uwsgi_temp_path " << root << "/uwsgi;\n"
            << "  scgi_temp_path " << root << "/scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << served << ";\n"
            << "    location /whole/ { alias " << served << "/; max_ranges 0; }\n"
            << "    location /busy/ { add_header Retry-After 120 always; return 429; }\n  }\n}\n";
        pid = StartProgram(kNginx, {"-e", root + "/error.log", "-c", root + "/nginx.conf"}, root + "/out.txt",
                           root + "/err.txt");
        if (pid < 0)
            continue;
        const bool answering = WaitFor([this] {
            const int fd = ConnectLoopback(port);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        }, std::chrono::seconds(20));
        // Resetting pid after the silent child is killed and waited for lets the loop try another
        // port.
        if (!answering) {
            kill(pid, SIGKILL);
            WaitForExit(pid, 30);
            pid = -1;
        }
    }
    ClearLog();
}

NginxServer::~NginxServer()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        WaitForExit(pid, 30);
    }
    if (!root.empty())
        std::system(("rm -rf '" + root + "'").c_str());
}

std::string NginxServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::vector<LoggedRequest> NginxServer::Requests() const
{
    std::vector<LoggedRequest> requests;
    std::ifstream log(root + "/access.log");
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        LoggedRequest request;
        fields >> request.status >> request.bytesSent;
        // A line such as 206 100 "/a" "bytes=0-99" "-" "x" gives status 206, 100 bytes, path /a,
        // that range, no If-Range and user agent x. nginx writes "-" for a missing header and
        // escapes quotes inside values, so the next quote does end the field.
        std::string* quoted[] = {&request.path, &request.range, &request.ifRange, &request.userAgent};
        for (std::string* field : quoted) {
            fields >> std::ws;
            if (fields.get() != '"')
                break;
            std::getline(fields, *field, '"');
            if (*field == "-")
                field->clear();
        }
        requests.push_back(request);
    }
    return requests;
}

std::vector<LoggedRequest> NginxServer::WaitForRequests(size_t count) const
{
    std::vector<LoggedRequest> requests;
    // The whole log is parsed again on each try, so the last result is returned even when count is
    // not reached.
    WaitFor([&] {
        requests = Requests();
        return requests.size() >= count;
    });
    return requests;
}

void NginxServer::ClearLog()
{
    // nginx appends at the end of the file, which a truncation moves back to its start.
    std::ofstream(root + "/access.log", std::ios::trunc);
}
