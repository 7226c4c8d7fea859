#pragma once
// Small picture files whose headers claim more than their bytes hold, and a measure of the
// memory that decoding them costs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// A truncated baseline JPEG of a few hundred bytes whose frame header claims width x height.
std::string JpegClaiming(uint16_t width, uint16_t height);

// A PNG of width x height whose image data holds only the first rows rows, all of palette
// entry 0 (1 bit per pixel, palette entry 0 = blue 0xFF, green 0xEE, red 0xDD) or black
// (8-bit RGB). rows = height gives a complete picture.
std::string PngClaiming(uint32_t width, uint32_t height, bool oneBit, uint32_t rows);

// A side x side 8-bit RGB PNG, black, whose image data goes on inflating to about inflated
// bytes of zeros: the rows the picture needs, then far more. Its size is about a 158th of
// inflated (one fixed-code deflate block of matches 258 bytes long).
std::string PngInflatingTo(uint64_t inflated, uint32_t side = 256);

// How far the resident memory's peak rose above its level before work, in bytes; none where
// the system cannot reset the peak.
std::optional<int64_t> PeakMemoryGrowth(const std::function<void()>& work);
