// Any bytes as a PMTiles archive in the pack folder: opening, every lookup and reading every
// tile must stay safe, and cost no more than the bytes justify.

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <FreeImage.h>

#include "input_file.h"

#include "archive/pmtiles_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FreeImage_Initialise(FALSE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = WriteInputFile(data, size, ".pmtiles");
    if (path.empty())
        return 0;

    std::string error;
    auto archive = OpenPmtiles(path, error);
    if (!archive) {
        if (error.empty())
            __builtin_trap(); // a refusal always says why
        return 0;
    }
    int decoded = 0;
    std::string bytes;
    for (int32_t zoom = kMinZoom; zoom <= kMaxZoom; ++zoom) {
        ForEachPmtilesTile(*archive, zoom, {}, [&](int32_t y, int32_t x, uint32_t) {
            const TileKey key{x, y, zoom, archive->type};
            // Every visited tile is one a lookup finds, and lies inside the world.
            if (!PmtilesHasTile(*archive, key) || x < 0 || y < 0 || x >= TilesPerAxis(zoom) || y >= TilesPerAxis(zoom))
                __builtin_trap();
            ReadPmtilesBytes(*archive, key, bytes);
            if (decoded++ < 8)
                if (FIBITMAP* bitmap = ReadPmtilesTile(*archive, key))
                    FreeImage_Unload(bitmap);
        });
    }
    // Keys outside the world, the zooms and the layer.
    for (const TileKey& key : {TileKey{-1, 0, 10, archive->type}, TileKey{0, 0, 18, archive->type},
                               TileKey{INT32_MAX, INT32_MAX, -2, archive->type}, TileKey{0, 0, 0, (archive->type + 1) % 3}})
        if (PmtilesHasTile(*archive, key))
            __builtin_trap();
    return 0;
}
