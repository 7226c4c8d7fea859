// Any bytes as a pack file: opening, every lookup and reading every entry must stay safe.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <FreeImage.h>

#include "input_file.h"

#include "pack/tile_pack.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FreeImage_Initialise(FALSE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = WriteInputFile(data, size, ".tsp");
    if (path.empty())
        return 0;

    auto pack = OpenPack(path);
    if (!pack)
        return 0;
    for (int32_t type = 0; type < kMapTypeCount; ++type) {
        const PackIndex& index = pack->index[type];
        for (const auto& zoom : index.zooms)
            for (uint32_t r = zoom.begin; r < zoom.end; ++r)
                for (uint32_t t = index.rows[r].begin; t < index.rows[r].end; ++t) {
                    const TileKey key{index.tiles[t].x, index.rows[r].y, zoom.zoom, type};
                    if (PackHasTile(*pack, key) == PackHasMissingMarker(*pack, key))
                        __builtin_trap(); // an entry is a tile or a marker, never both or neither
                    if (FIBITMAP* bitmap = ReadPackTile(*pack, key))
                        FreeImage_Unload(bitmap);
                }
        // Visiting a zoom gives rows in ascending y, each in ascending x, every entry the one
        // a lookup finds.
        for (const auto& zoom : index.zooms) {
            int64_t lastY = INT64_MIN, lastX = INT64_MIN;
            ForEachPackEntry(*pack, type, zoom.zoom, [&](int32_t y, int32_t x, const PackEntry& entry) {
                if (!(y > lastY || (y == lastY && x > lastX)) || PackFindEntry(*pack, {x, y, zoom.zoom, type}) != &entry)
                    __builtin_trap();
                lastY = y;
                lastX = x;
            });
        }
        // A key that no packer writes.
        if (PackHasTile(*pack, {INT32_MIN, INT32_MAX, -2, type}))
            if (FIBITMAP* bitmap = ReadPackTile(*pack, {INT32_MIN, INT32_MAX, -2, type}))
                FreeImage_Unload(bitmap);
    }
    return 0;
}
