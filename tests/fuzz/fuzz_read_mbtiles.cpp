// Any bytes as an MBTiles file: opening, every lookup and decoding every tile must stay safe,
// and cost no more than the file's size justifies.

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <FreeImage.h>

#include "input_file.h"

#include "archive/mbtiles_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FreeImage_Initialise(FALSE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = WriteInputFile(data, size, ".mbtiles");
    if (path.empty())
        return 0;

    std::string error;
    auto mbtiles = OpenMbtiles(path, error);
    if (!mbtiles) {
        if (error.empty())
            __builtin_trap(); // a file left out always says why
        return 0;
    }
    MbtilesSnapshot snapshot(*mbtiles);
    const PackIndex& index = mbtiles->index;
    for (const auto& zoom : index.zooms)
        for (uint32_t r = zoom.begin; r < zoom.end; ++r)
            for (uint32_t t = index.rows[r].begin; t < index.rows[r].end; ++t) {
                const TileKey key{index.tiles[t].x, index.rows[r].y, zoom.zoom, mbtiles->type};
                if (!MbtilesHasTile(*mbtiles, key)) {
                    if (!mbtiles->givenUp)
                        __builtin_trap(); // every key of the list is found, until a read runs away
                    return 0;
                }
                if (FIBITMAP* bitmap = ReadMbtilesTile(*mbtiles, key))
                    FreeImage_Unload(bitmap);
            }
    return 0;
}
