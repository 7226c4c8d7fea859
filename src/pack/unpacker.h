#pragma once
// Writes the entries of a pack back into the cache folder tree.

#include <cstdint>
#include <string>

#include "pack/tile_pack.h"
#include "tiles/job_progress.h"
#include "tiles/tile_source.h"

// Writes every entry of the pack into the layout's cache tree ("cache" for the built-in
// source): data entries as the tile files they were packed from, uniform entries as
// single-colour images, missing markers as empty ".404" files. Each tile file is replaced
// whole or not at all. Stops with false at the first tile that cannot be written or whose
// bytes cannot be read from the pack; what was written before stays. False too, after
// writing all else, for a pack that left entries out of its index.
bool UnpackToCacheFolder(TilePack& pack, const CacheLayout& layout = CacheLayout{}, const JobProgressFn& progress = {});

// The 103-byte PNG of one colour (116 bytes with the chunk that makes it transparent,
// when alpha is not 255) written for a uniform map or overlay entry.
std::string UniformTilePng(uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha);

// The tile file unpacking writes for a uniform entry of the map type (colour as in the
// entry's offset): the one-colour PNG, or for a JPEG layer (the built-in satellite tiles) a
// JPEG of that colour.
bool UniformEntryBytes(int32_t type, int64_t colour, std::string& out, const CacheLayout& layout = CacheLayout{});
