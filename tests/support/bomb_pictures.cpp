#include "support/bomb_pictures.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include <FreeImage.h>
#include <zlib.h>

#include "support/pictures.h"

namespace {

void PutBigEndian32(std::string& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>(value >> shift & 0xFF);
}

void PutChunk(std::string& png, const char* type, const std::string& data)
{
    PutBigEndian32(png, static_cast<uint32_t>(data.size()));
    const std::string body = type + data;
    png += body;
    PutBigEndian32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                    static_cast<uInt>(body.size()))));
}

// A field of /proc/self/status in bytes, or -1.
int64_t StatusBytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string name;
    while (status >> name) {
        if (name == field) {
            int64_t kilobytes = -1;
            status >> kilobytes;
            return kilobytes < 0 ? -1 : kilobytes * 1024;
        }
    }
    return -1;
}

} // namespace

std::string JpegClaiming(uint16_t width, uint16_t height)
{
    FIBITMAP* bitmap = MakePatternBitmap(16, 16, 24);
    std::string jpeg = EncodeBitmap(bitmap, FIF_JPEG, JPEG_BASELINE);
    FreeImage_Unload(bitmap);
    // The frame header: marker FF C0, length, precision, then height and width.
    const size_t frame = jpeg.find("\xFF\xC0", 2, 2);
    const size_t scan = jpeg.find("\xFF\xDA", 2, 2);
    if (frame == std::string::npos || scan == std::string::npos)
        return {};
    jpeg[frame + 5] = static_cast<char>(height >> 8);
    jpeg[frame + 6] = static_cast<char>(height & 0xFF);
    jpeg[frame + 7] = static_cast<char>(width >> 8);
    jpeg[frame + 8] = static_cast<char>(width & 0xFF);
    // The scan header and a few bytes of entropy-coded data, then nothing.
    const size_t scanLength = (static_cast<unsigned char>(jpeg[scan + 2]) << 8) | static_cast<unsigned char>(jpeg[scan + 3]);
    return jpeg.substr(0, scan + 2 + scanLength + 16);
}

std::string PngClaiming(uint32_t width, uint32_t height, bool oneBit, uint32_t rows)
{
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    PutBigEndian32(header, width);
    PutBigEndian32(header, height);
    header += static_cast<char>(oneBit ? 1 : 8); // bit depth
    header += static_cast<char>(oneBit ? 3 : 2); // palette or RGB
    header += std::string(3, '\0');              // deflate, adaptive filtering, no interlace
    PutChunk(png, "IHDR", header);
    if (oneBit)
        PutChunk(png, "PLTE", std::string("\xDD\xEE\xFF\x22\x11\x00", 6));
    // Each row is its filter byte and zeros.
    const size_t rowBytes = 1 + (oneBit ? (width + 7) / 8 : size_t(width) * 3);
    const std::vector<Bytef> raw(rowBytes * rows, 0);
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<Bytef> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        return {};
    PutChunk(png, "IDAT", std::string(reinterpret_cast<const char*>(packed.data()), packedSize));
    PutChunk(png, "IEND", "");
    return png;
}

std::string PngInflatingTo(uint64_t inflated, uint32_t side)
{
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    PutBigEndian32(header, side);
    PutBigEndian32(header, side);
    header += std::string("\x08\x02\0\0\0", 5); // 8-bit RGB, no interlace
    PutChunk(png, "IHDR", header);
    // Deflate bits go in least significant first; Huffman codes most significant first.
    std::string stream = "\x78\x01";
    uint32_t bits = 0, count = 0;
    auto put = [&](uint32_t value, uint32_t length, bool reversed) {
        for (uint32_t i = 0; i < length; ++i) {
            const uint32_t bit = reversed ? value >> (length - 1 - i) & 1 : value >> i & 1;
            bits |= bit << count;
            if (++count == 8) {
                stream += static_cast<char>(bits);
                bits = count = 0;
            }
        }
    };
    put(1, 1, false);           // the last block
    put(1, 2, false);           // fixed codes
    put(0x30, 8, true);         // literal 0
    const uint64_t matches = inflated / 258;
    for (uint64_t i = 0; i < matches; ++i) {
        put(0xC5, 8, true);     // length 258
        put(0, 5, true);        // distance 1
    }
    put(0, 7, true);            // end of block
    if (count)
        stream += static_cast<char>(bits);
    // The checksum of n zeros: the first sum stays 1, the second is n.
    const uint64_t n = 1 + matches * 258;
    PutBigEndian32(stream, static_cast<uint32_t>((n % 65521) << 16 | 1));
    PutChunk(png, "IDAT", stream);
    PutChunk(png, "IEND", "");
    return png;
}

std::optional<int64_t> PeakMemoryGrowth(const std::function<void()>& work)
{
    // Writing 5 resets the peak to the present resident size.
    std::FILE* reset = std::fopen("/proc/self/clear_refs", "w");
    if (!reset)
        return std::nullopt;
    const bool cleared = std::fputs("5", reset) >= 0;
    if (std::fclose(reset) != 0 || !cleared)
        return std::nullopt;
    const int64_t before = StatusBytes("VmRSS:");
    work();
    const int64_t peak = StatusBytes("VmHWM:");
    if (before < 0 || peak < 0)
        return std::nullopt;
    return peak - before;
}
