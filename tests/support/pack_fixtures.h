#pragma once
// Fixtures for packing and unpacking: small one-colour PNGs of an exact size, and running
// work in a child process that is killed part-way.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

#include <gtest/gtest.h>

// A 256 x 256 1-bit PNG whose pixels are all palette entry 0 (blue, green, red), padded with
// a text chunk to exactly size bytes (size 0: unpadded). Empty when size is too small.
std::string OneBitPng(uint8_t blue, uint8_t green, uint8_t red, size_t size = 0);

// Runs work in a child process, waits until started(child) holds (or the child ends), then
// kills the child with SIGKILL. Success when the child was killed before it finished; else
// what happened instead.
testing::AssertionResult RunKilledPartWay(const std::function<void()>& work,
                                          const std::function<bool(pid_t child)>& started);

// Whether the process has a regular file open, named or not, of at least size bytes.
bool WritesFileOfSize(pid_t process, long long size);

// Bytes that differ from tile to tile and are not an image.
std::string NumberedBytes(uint32_t seed, size_t size);

// The size of a file, or -1.
long long FileSizeOf(const std::string& path);
