#pragma once
// Decoding of tile pictures. Every tile is 256 x 256: the picture's header is read first and
// anything of another size is refused before pixel memory is allocated, so that a few bytes
// claiming a huge picture cost no more than their own size.

#include <cstddef>

#include <FreeImage.h>

inline constexpr unsigned kTilePixels = 256;

// Decodes a tile from a seekable stream positioned at the picture's first byte; the caller
// owns the bitmap. None when the bytes do not decode as format or the picture is not 256 x 256.
FIBITMAP* DecodeTilePicture(FREE_IMAGE_FORMAT format, FreeImageIO& io, fi_handle handle);

// The same from bytes in memory.
FIBITMAP* DecodeTilePicture(FREE_IMAGE_FORMAT format, const void* bytes, size_t size);
