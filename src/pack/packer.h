#pragma once
// Writes the whole cache folder tree into one pack file.

#include <cstdint>
#include <cstdio>
#include <string>

#include <FreeImage.h>

#include "pack/tile_pack.h"
#include "tiles/job_progress.h"
#include "tiles/tile_source.h"

// Packs every tile file and ".404" marker of the layout's cache tree ("cache" for the
// built-in source) into a pack at path. The pack is written as a PendingFile beside path and
// put in its place only once it is complete, so path holds either its old content or the
// whole new pack, and an interrupted pack leaves nothing else (the temporaries of interrupted
// packs are removed first). False when the pack cannot be created or written; tiles that
// cannot be read are left out, which is not a failure.
// progress, when given, is told the tile files and markers packed of those listed, and a
// cancel leaves path as it was.
bool PackCacheFolder(const std::string& path, const CacheLayout& layout = CacheLayout{},
                     const JobProgressFn& progress = {});

// The pack file being written, with the position of its next byte.
struct PackOutput {
    std::FILE* file = nullptr;
    int64_t position = 0;
    bool failed = false; // a write failed: the pack is unusable
    int error = 0;       // the errno of the first write that failed
    char* buffer = nullptr; // one tile's bytes, reused from tile to tile
    size_t capacity = 0;
    const JobProgressFn* progress = nullptr; // told entries done of total
    int64_t done = 0, total = 0;
    bool cancelled = false;

    PackOutput() = default;
    PackOutput(const PackOutput&) = delete;
    PackOutput& operator=(const PackOutput&) = delete;
    ~PackOutput();
};

// Stores one tile file of the given map type: as a uniform entry when it is a 1-bit map or
// overlay PNG under 256 bytes, else by appending its bytes whole. False, with nothing
// written, when the file cannot be opened or read in full, or is not a regular file.
bool PackTileFile(int32_t type, const std::string& filePath, PackOutput& pack, PackEntry& entry);

// Whether a decoded tile counts as one colour; if so, color receives blue, green, red, alpha.
bool UniformTileColor(FIBITMAP* bitmap, uint8_t color[4]);

// Whether name is a signed decimal number (folder names, extension null) or such a number
// followed directly by "." and the three-letter extension, in any case. value receives the
// number; a lone "-" counts as 0. Numbers outside 32 bits do not pass.
bool IsNumberedName(const std::string& name, const char* extension = nullptr, int32_t* value = nullptr);
