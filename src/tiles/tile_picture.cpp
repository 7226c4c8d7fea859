#include "tiles/tile_picture.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <zlib.h>

namespace {

bool IsTileSide(unsigned side)
{
    return side == kTilePixels || side == kLargeTilePixels;
}

FIBITMAP* Refuse(FIBITMAP* bitmap)
{
    if (bitmap)
        FreeImage_Unload(bitmap);
    return nullptr;
}

uint32_t BigEndian32(const BYTE* bytes)
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
}

// The bytes the image data of a PNG of side x side inflates to: per row a filter byte and the
// packed pixels, for each of the seven passes of an interlaced picture. 0 for a header no
// decoder accepts.
size_t PngImageBytes(unsigned side, unsigned depth, unsigned colourType, unsigned interlace)
{
    unsigned channels;
    switch (colourType) {
    case 0: channels = 1; break; // grey
    case 2: channels = 3; break; // RGB
    case 3: channels = 1; break; // palette
    case 4: channels = 2; break; // grey and alpha
    case 6: channels = 4; break; // RGBA
    default: return 0;
    }
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16)
        return 0;
    const size_t bitsPerPixel = size_t(channels) * depth;
    auto passBytes = [&](unsigned width, unsigned height) {
        return width == 0 || height == 0 ? 0 : height * (1 + (width * bitsPerPixel + 7) / 8);
    };
    if (interlace == 0)
        return passBytes(side, side);
    static const unsigned kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    size_t total = 0;
    for (const auto& [x, y, stepX, stepY] : kPasses)
        total += passBytes((side - x + stepX - 1) / stepX, (side - y + stepY - 1) / stepY);
    return total;
}

// More chunks than any writer of tiles makes: walking them would cost more than the picture.
constexpr unsigned kMaxPngChunks = 4096;

// Whether a PNG's image data, inflated as far as it goes, stays within what the picture needs.
// The decoder goes on inflating whatever follows the last row, however much that is: a few
// megabytes can inflate to gigabytes, which would hold the caller for a minute. So the data is
// inflated here first, into a small buffer over and over, and the walk stops the moment it
// passes the picture's need, having read no more than the picture would have. The stream is
// positioned just after the header chunk's fields; the picture is side x side.
bool PngDataFitsPicture(FreeImageIO& io, fi_handle handle, unsigned side)
{
    BYTE fields[9]; // depth, colour type, compression, filter, interlace, checksum
    if (io.read_proc(fields, 1, sizeof fields, handle) != sizeof fields)
        return false;
    const size_t need = PngImageBytes(side, fields[0], fields[1], fields[4]);
    if (need == 0)
        return false;
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    BYTE in[8192], out[16384];
    int status = Z_OK;
    uint64_t inflated = 0;
    bool fits = true;
    for (unsigned chunk = 0; fits && status != Z_STREAM_END; ++chunk) {
        BYTE head[8];
        if (io.read_proc(head, 1, sizeof head, handle) != sizeof head || std::memcmp(head + 4, "IEND", 4) == 0)
            break; // the decoder tells what a cut picture is worth
        const uint32_t length = BigEndian32(head);
        if (chunk >= kMaxPngChunks || length > 0x7FFFFFFFu) {
            fits = false;
            break;
        }
        if (std::memcmp(head + 4, "IDAT", 4) != 0) {
            if (io.seek_proc(handle, static_cast<long>(length) + 4, SEEK_CUR) != 0)
                break;
            continue;
        }
        for (uint32_t left = length; fits && left > 0 && status != Z_STREAM_END;) {
            const unsigned n = io.read_proc(in, 1, left < sizeof in ? left : sizeof in, handle);
            if (n == 0)
                break;
            left -= n;
            z.next_in = in;
            z.avail_in = n;
            while (z.avail_in > 0 && status != Z_STREAM_END) {
                z.next_out = out;
                z.avail_out = sizeof out;
                status = inflate(&z, Z_NO_FLUSH);
                inflated += sizeof out - z.avail_out;
                if ((status != Z_OK && status != Z_STREAM_END) || inflated > need) {
                    fits = status == Z_BUF_ERROR && inflated <= need;
                    break;
                }
            }
            if (!fits)
                break;
        }
        if (status != Z_STREAM_END && io.seek_proc(handle, 4, SEEK_CUR) != 0)
            break;
    }
    inflateEnd(&z);
    return fits;
}

constexpr BYTE kPngSignature[kTileSignatureBytes] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The format the bytes' own signature names, whatever their name or their archive says. The
// stream is left where it was.
FREE_IMAGE_FORMAT SignatureFormat(FreeImageIO& io, fi_handle handle)
{
    const long start = io.tell_proc(handle);
    BYTE head[sizeof kPngSignature] = {};
    const unsigned n = io.read_proc(head, 1, sizeof head, handle);
    return io.seek_proc(handle, start, SEEK_SET) == 0 ? TileSignature(head, n) : FIF_UNKNOWN;
}

// The side the picture's header gives when it is one of a tile's, read without decoding any
// pixel; 0 otherwise. A PNG's size stands at a fixed place, in the header chunk the decoder
// insists on finding first: reading it there costs a fraction of even a header-only decode,
// which matters for the small map tiles. A PNG's image data must also inflate to no more than
// the picture holds.
unsigned HeaderTileSide(FREE_IMAGE_FORMAT format, FreeImageIO& io, fi_handle handle)
{
    if (format == FIF_PNG) {
        BYTE head[24];
        if (io.read_proc(head, 1, sizeof head, handle) != sizeof head ||
            std::memcmp(head, kPngSignature, sizeof kPngSignature) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0)
            return 0;
        const uint32_t side = BigEndian32(head + 16);
        return IsTileSide(side) && BigEndian32(head + 20) == side && PngDataFitsPicture(io, handle, side) ? side : 0;
    }
    FIBITMAP* header = FreeImage_LoadFromHandle(format, &io, handle, FIF_LOAD_NOPIXELS);
    const unsigned side = header ? FreeImage_GetWidth(header) : 0;
    const bool tileSized = header && IsTileSide(side) && FreeImage_GetHeight(header) == side;
    Refuse(header);
    return tileSized ? side : 0;
}

} // namespace

FREE_IMAGE_FORMAT TileSignature(const void* head, size_t size)
{
    const auto* bytes = static_cast<const BYTE*>(head);
    if (size >= sizeof kPngSignature && std::memcmp(bytes, kPngSignature, sizeof kPngSignature) == 0)
        return FIF_PNG;
    if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
        return FIF_JPEG;
    return FIF_UNKNOWN;
}

FIBITMAP* DecodeTilePicture(FreeImageIO& io, fi_handle handle)
{
    const long start = io.tell_proc(handle);
    const FREE_IMAGE_FORMAT format = SignatureFormat(io, handle);
    if (format == FIF_UNKNOWN)
        return nullptr;
    const unsigned side = HeaderTileSide(format, io, handle);
    if (side == 0 || io.seek_proc(handle, start, SEEK_SET) != 0)
        return nullptr;
    // The pixels are read with the header a second time; the two readings must agree.
    FIBITMAP* bitmap = FreeImage_LoadFromHandle(format, &io, handle, 0);
    if (!bitmap || FreeImage_GetWidth(bitmap) != side || FreeImage_GetHeight(bitmap) != side ||
        !FreeImage_HasPixels(bitmap))
        return Refuse(bitmap);
    return bitmap;
}

FIBITMAP* DecodeTilePicture(const void* bytes, size_t size)
{
    if (size > 0xFFFFFFFFu)
        return nullptr;
    FIMEMORY* memory = FreeImage_OpenMemory(static_cast<BYTE*>(const_cast<void*>(bytes)), static_cast<DWORD>(size));
    if (!memory)
        return nullptr;
    FreeImageIO io{};
    // The memory stream is read through the same calls as a file, so one decoder serves both.
    io.read_proc = [](void* buffer, unsigned itemSize, unsigned count, fi_handle handle) -> unsigned {
        return FreeImage_ReadMemory(buffer, itemSize, count, static_cast<FIMEMORY*>(handle));
    };
    io.seek_proc = [](fi_handle handle, long offset, int origin) -> int {
        return FreeImage_SeekMemory(static_cast<FIMEMORY*>(handle), offset, origin) ? 0 : -1;
    };
    io.tell_proc = [](fi_handle handle) -> long { return FreeImage_TellMemory(static_cast<FIMEMORY*>(handle)); };
    FIBITMAP* bitmap = DecodeTilePicture(io, memory);
    FreeImage_CloseMemory(memory);
    return bitmap;
}

FIBITMAP* FitTile(FIBITMAP* picture, unsigned side)
{
    if (!picture || FreeImage_GetWidth(picture) == side)
        return picture;
    // A box filter at a whole ratio averages each square of pixels, sharp as the picture allows,
    // or, enlarging, repeats each pixel over a square.
    FIBITMAP* reduced = FreeImage_Rescale(picture, static_cast<int>(side), static_cast<int>(side), FILTER_BOX);
    FreeImage_Unload(picture);
    return reduced;
}
