/*
 * Looks up and frees the grid of bitmaps the store holds, indexed row first; lookups outside it
 * give null.
 */
#include "tiles/tile_store.h"

FIBITMAP* CTileStore::TileAt(int32_t col, int32_t row) const
{
    if (col < 0 || col >= cols || row < 0 || row >= rows || tiles.empty())
        return nullptr;
    return tiles[row][col];
}

void CTileStore::FreeGrid()
{
    for (auto& line : tiles)
        for (FIBITMAP* bitmap : line)
            if (bitmap)
                FreeImage_Unload(bitmap);
    tiles.clear();
}
