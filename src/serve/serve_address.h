#pragma once
// Where the tile server listens: "[ADDRESS:]PORT", the loopback address unless another is named.

#include <cstdint>
#include <string>

struct ServeAddress {
    // A numeric IPv4 or IPv6 address.
    std::string host = "127.0.0.1";
    // 0: any free port, told once listening.
    uint16_t port = 0;
};

// Reads "PORT", "ADDRESS:PORT" or "[IPV6]:PORT"; "localhost" stands for 127.0.0.1. False, with
// the one line that says what is wrong, for anything else.
bool ParseServeAddress(const std::string& text, ServeAddress& address, std::string& error);

// The host part of a URL for the address: IPv6 in brackets.
std::string UrlHost(const std::string& host);
