#include "tiles/tile_picture.h"

#include <cstdio>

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

} // namespace

FIBITMAP* DecodeTilePicture(FREE_IMAGE_FORMAT format, FreeImageIO& io, fi_handle handle)
{
    const long start = io.tell_proc(handle);
    FIBITMAP* header = FreeImage_LoadFromHandle(format, &io, handle, FIF_LOAD_NOPIXELS);
    if (!header || !IsTileSized(header))
        return Refuse(header);
    FreeImage_Unload(header);
    if (io.seek_proc(handle, start, SEEK_SET) != 0)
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
