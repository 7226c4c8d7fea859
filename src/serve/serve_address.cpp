/*
 * Turns the text of a listening address into a numeric host and a port, and a host back into its
 * URL form. ParseServeAddress splits the text at its closing bracket or last colon, lets inet_pton
 * judge the host and ParsePort the number, and writes to address once both have passed, so a
 * failure leaves it as it was.
 */
#include "serve/serve_address.h"

#include <arpa/inet.h>
#include <charconv>

namespace {

bool IsIpv4(const std::string& host)
{
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool IsIpv6(const std::string& host)
{
    in6_addr address{};
    return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

bool ParsePort(const std::string& text, uint16_t& port)
{
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The end check refuses "80x", where from_chars stops early without an error. Leading zeros
    // pass: "00080" is port 80.
    if (text.empty() || text.size() > 5 || ec != std::errc() || ptr != end || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

bool ParseServeAddress(const std::string& text, ServeAddress& address, std::string& error)
{
    std::string host = "127.0.0.1", port = text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        // "[::1]:8080" has close at 4, so the host is "::1" and the port starts at 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "not an address and port: " + text;
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (!IsIpv6(host)) {
            error = "not an IPv6 address: " + host;
            return false;
        }
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        // A bare "::1:80" splits into "::1" and "80" and fails the IPv4 test, hence the hint about
        // brackets.
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host == "localhost")
            host = "127.0.0.1";
        if (!IsIpv4(host)) {
            error = "not an IPv4 address (an IPv6 one goes in brackets): " + host;
            return false;
        }
    }
    if (!ParsePort(port, address.port)) {
        error = "not a port number from 0 to 65535: " + port;
        return false;
    }
    address.host = host;
    return true;
}

std::string UrlHost(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}
