#pragma once
// Plain HTTP over a loopback socket, byte for byte as written, for requests no well-behaved
// client would send.

#include <cstdint>
#include <string>

// A port of 127.0.0.1 that nothing listens on now (0 when none is found).
uint16_t FreeLoopbackPort();
// A connected socket to 127.0.0.1:port, or -1.
int ConnectLoopback(uint16_t port);
// Sends all bytes; false when the peer has closed or the send fails.
bool SendAll(int fd, const std::string& bytes);
// Everything the peer sends until it closes the connection (a hang guard of a minute).
std::string ReadUntilClosed(int fd);
// One request sent on a new connection and everything answered until the server closes it.
std::string Exchange(uint16_t port, const std::string& request);
// The status code of an answer's first line, or 0.
int StatusOf(const std::string& answer);
// Whether the peer has closed the connection, waiting up to a minute for it.
bool ClosedByPeer(int fd);
