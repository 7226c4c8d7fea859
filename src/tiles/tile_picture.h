#pragma once
// Decoding of tile pictures. A tile is 256 x 256, or 512 x 512 where it was made for screens
// of twice the density: the picture's header is read first and anything of another size is
// refused before pixel memory is allocated, so that a few bytes claiming a huge picture cost no
// more than their own size. The bytes say what they are: a PNG or a JPEG decodes as itself
// whatever the file's name, layer or archive claims.

#include <cstddef>

#include <FreeImage.h>

// The side of a tile on the screen, and of the pictures the resolver works on.
inline constexpr unsigned kTilePixels = 256;
// The side of a tile made for screens of twice the density.
inline constexpr unsigned kLargeTilePixels = 2 * kTilePixels;

// The format the first bytes of a picture's signature name: FIF_PNG, FIF_JPEG, or FIF_UNKNOWN
// for anything else, which no tile is. This many bytes suffice.
inline constexpr size_t kTileSignatureBytes = 8;
FREE_IMAGE_FORMAT TileSignature(const void* head, size_t size);

// Decodes a tile from a seekable stream positioned at the picture's first byte, at the size it
// is stored; the caller owns the bitmap. None when the bytes are neither a PNG nor a JPEG, do
// not decode, or the picture is neither of a tile's two sizes.
FIBITMAP* DecodeTilePicture(FreeImageIO& io, fi_handle handle);

// The same from bytes in memory.
FIBITMAP* DecodeTilePicture(const void* bytes, size_t size);

// The picture at side x side pixels: a larger one reduced, each pixel the mean of the square
// it stands for, a smaller one enlarged, each pixel repeated over a square, one of that size as
// it is. Takes ownership; none when the scaling fails.
FIBITMAP* FitTile(FIBITMAP* picture, unsigned side);
