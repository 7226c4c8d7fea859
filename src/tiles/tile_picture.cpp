#include "tiles/tile_picture.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool IsTileSized(FIBITMAP* bitmap)
{
    return FreeImage_GetWidth(bitmap) == kTilePixels && FreeImage_GetHeight(bitmap) == kTilePixels;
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

// Whether the picture's header gives 256 x 256, read without decoding any pixel. A PNG's size
// stands at a fixed place, in the header chunk the decoder insists on finding first: reading it
// there costs a fraction of even a header-only decode, which matters for the small map tiles.
bool HeaderClaimsTileSize(FREE_IMAGE_FORMAT format, FreeImageIO& io, fi_handle handle)
{
    if (format == FIF_PNG) {
        static const BYTE kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        BYTE head[24];
        return io.read_proc(head, 1, sizeof head, handle) == sizeof head && std::memcmp(head, kSignature, 8) == 0 &&
               std::memcmp(head + 12, "IHDR", 4) == 0 && BigEndian32(head + 16) == kTilePixels &&
               BigEndian32(head + 20) == kTilePixels;
    }
    FIBITMAP* header = FreeImage_LoadFromHandle(format, &io, handle, FIF_LOAD_NOPIXELS);
    const bool tileSized = header && IsTileSized(header);
    Refuse(header);
    return tileSized;
}

} // namespace

FIBITMAP* DecodeTilePicture(FREE_IMAGE_FORMAT format, FreeImageIO& io, fi_handle handle)
{
    const long start = io.tell_proc(handle);
    if (!HeaderClaimsTileSize(format, io, handle) || io.seek_proc(handle, start, SEEK_SET) != 0)
        return nullptr;
    // The pixels are read with the header a second time; the two readings must agree.
    FIBITMAP* bitmap = FreeImage_LoadFromHandle(format, &io, handle, 0);
    if (!bitmap || !IsTileSized(bitmap) || !FreeImage_HasPixels(bitmap))
        return Refuse(bitmap);
    return bitmap;
}

FIBITMAP* DecodeTilePicture(FREE_IMAGE_FORMAT format, const void* bytes, size_t size)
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
    FIBITMAP* bitmap = DecodeTilePicture(format, io, memory);
    FreeImage_CloseMemory(memory);
    return bitmap;
}
