/*
 * Keeps a window of decoded bitmaps over the world, its top-left cell at tile (left, top). A
 * scroll shifts the pointers by one and resolves only the edge that comes in, a resize clones the
 * overlap, and a rebuild resolves every cell. Cells are filled through the resolver, which may
 * queue a download; ReloadTile later swaps the finished picture in. Each cell owns a bitmap of its
 * own, even where two show the same world tile, because each is unloaded separately.
 */
#include "store/tile_store.h"

#include <algorithm>

// The bitmap stays the store's: the next scroll, reload, resize or rebuild may unload it. Null
// also stands for a cell without a picture.
FIBITMAP* CTileStore::TileAt(int32_t col, int32_t row) const
{
    if (!HasGrid() || col < 0 || col >= cols || row < 0 || row >= rows)
        return nullptr;
    return tiles[row][col];
}

// The counts alone do not prove a grid: FreeGrid empties tiles but leaves cols and rows set.
bool CTileStore::HasGrid() const
{
    return !tiles.empty() && cols > 0 && rows > 0;
}

// The key must match the one ResolveTile queued: as given for the built-in source, wrapped for
// others. It runs after left has moved, so the scan sees the columns that remain. In a world 4
// columns wide, a 5-column grid going from left 0 to 1 loses column 0, but column 4 wraps to 0 and
// keeps the key queued.
void CTileStore::CancelLeaving(int32_t x, int32_t y, bool columnLeft)
{
    TileKey key{x, y, zoom, mapType};
    if (!Source()->IsBuiltIn()) {
        key.x = WrapX(x, zoom);
        if (columnLeft)
            for (int32_t c = 0; c < cols; ++c)
                if (WrapX(left + c, zoom) == key.x)
                    return;
    }
    downloadQueue.Cancel(key);
}

FIBITMAP* CTileStore::ResolveCell(int32_t col, int32_t row)
{
    return ResolveTile({left + col, top + row, zoom, mapType}, true);
}

void CTileStore::ResizeGrid(int32_t newCols, int32_t newRows)
{
    // A grid has at least one cell each way or none at all.
    if (newCols < 1 || newRows < 1)
        newCols = newRows = 0;
    // Zero without a grid, so that no cell of an empty tiles is indexed below.
    const int32_t keptCols = HasGrid() ? cols : 0;
    const int32_t keptRows = HasGrid() ? rows : 0;

    std::vector<std::vector<FIBITMAP*>> resized(newRows, std::vector<FIBITMAP*>(newCols, nullptr));
    for (int32_t r = 0; r < newRows; ++r) {
        for (int32_t c = 0; c < newCols; ++c) {
            if (c < keptCols && r < keptRows) {
                FIBITMAP* old = tiles[r][c];
                resized[r][c] = old ? FreeImage_Clone(old) : nullptr;
            } else {
                resized[r][c] = ResolveCell(c, r);
            }
        }
    }
    // Only now, since the clones above were read from the old cells.
    FreeGrid();
    rows = newRows;
    cols = newCols;
    tiles = std::move(resized);
}

void CTileStore::ScrollWest()
{
    --left;
    if (!HasGrid())
        return;
    for (int32_t r = 0; r < rows; ++r) {
        std::vector<FIBITMAP*>& line = tiles[r];
        // left has already moved: with 4 columns from 10 to 13 it is now 9, and 9 + 4 is the
        // column 13 that left.
        CancelLeaving(left + cols, top + r, true);
        if (line[cols - 1])
            FreeImage_Unload(line[cols - 1]);
        // From the far end, so that each pointer is read before it is overwritten.
        for (int32_t c = cols - 1; c >= 1; --c)
            line[c] = line[c - 1];
        line[0] = ResolveCell(0, r);
    }
}

void CTileStore::ScrollEast()
{
    ++left;
    if (!HasGrid())
        return;
    for (int32_t r = 0; r < rows; ++r) {
        std::vector<FIBITMAP*>& line = tiles[r];
        CancelLeaving(left - 1, top + r, true);
        if (line[0])
            FreeImage_Unload(line[0]);
        for (int32_t c = 0; c + 1 < cols; ++c)
            line[c] = line[c + 1];
        line[cols - 1] = ResolveCell(cols - 1, r);
    }
}

void CTileStore::ScrollNorth()
{
    --top;
    if (!HasGrid())
        return;
    for (int32_t c = 0; c < cols; ++c) {
        CancelLeaving(left + c, top + rows, false);
        if (tiles[rows - 1][c])
            FreeImage_Unload(tiles[rows - 1][c]);
        for (int32_t r = rows - 1; r >= 1; --r)
            tiles[r][c] = tiles[r - 1][c];
        tiles[0][c] = ResolveCell(c, 0);
    }
}

void CTileStore::ScrollSouth()
{
    ++top;
    if (!HasGrid())
        return;
    for (int32_t c = 0; c < cols; ++c) {
        CancelLeaving(left + c, top - 1, false);
        if (tiles[0][c])
            FreeImage_Unload(tiles[0][c]);
        for (int32_t r = 0; r + 1 < rows; ++r)
            tiles[r][c] = tiles[r + 1][c];
        tiles[rows - 1][c] = ResolveCell(c, rows - 1);
    }
}

bool CTileStore::ReloadTile(TileKey key, bool ask)
{
    // A finished satellite tile changes the hybrid picture of its cell.
    if (key.type == Satellite && mapType == Hybrid)
        key.type = Hybrid;
    if (!HasGrid() || key.zoom != zoom || key.type != mapType)
        return false;
    // 64-bit difference: the grid's rows may lie anywhere.
    const int64_t r = int64_t{key.y} - top;
    if (r < 0 || r >= rows)
        return false;
    // The key may name any copy of the world (a precache walks wrapped columns): every cell of
    // the row that shows the same world tile takes the new picture.
    const int32_t column = WrapX(key.x, zoom);
    FIBITMAP* picture = nullptr;
    bool replaced = false;
    for (int32_t c = 0; c < cols; ++c) {
        if (WrapX(left + c, zoom) != column)
            continue;
        // Resolved once, at the first matching cell; if that fails, the old pictures stay.
        if (!picture) {
            picture = ResolveTile({left + c, key.y, zoom, key.type}, ask);
            if (!picture)
                return false;
        }
        FIBITMAP*& cell = tiles[r][c];
        // The first cell takes the picture itself, later ones a clone; a failed clone leaves that
        // cell as it was.
        FIBITMAP* fresh = replaced ? FreeImage_Clone(picture) : picture;
        if (!fresh)
            continue;
        if (cell)
            FreeImage_Unload(cell);
        cell = fresh;
        replaced = true;
    }
    return replaced;
}

void CTileStore::RebuildGrid()
{
    // Before the cells are resolved, or it would drop the requests they queue.
    downloadQueue.Clear();
    if (cols < 1 || rows < 1) {
        FreeGrid();
        return;
    }

    struct Cell {
        int64_t distance;
        int32_t col, row;
    };
    std::vector<Cell> order;
    order.reserve(static_cast<size_t>(cols) * static_cast<size_t>(rows));
    const int32_t hc = cols / 2, hr = rows / 2;
    // Squared distance from the middle cell: in a 5 by 3 grid that is (2, 1), and the corner (0,
    // 0) gets 4 + 1 = 5.
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c)
            order.push_back({int64_t{hc - c} * (hc - c) + int64_t{hr - r} * (hr - r), c, r});
    // Centre first, so the workers fetch a new view from its middle outwards; cells of equal
    // distance keep their row-major order.
    std::stable_sort(order.begin(), order.end(),
                     [](const Cell& a, const Cell& b) { return a.distance < b.distance; });

    std::vector<std::vector<FIBITMAP*>> rebuilt(rows, std::vector<FIBITMAP*>(cols, nullptr));
    for (const Cell& cell : order)
        rebuilt[cell.row][cell.col] = ResolveCell(cell.col, cell.row);
    FreeGrid();
    tiles = std::move(rebuilt);
}

void CTileStore::SetPosition(int32_t newZoom, int32_t newLeft, int32_t newTop)
{
    zoom = newZoom;
    left = newLeft;
    top = newTop;
    RebuildGrid();
}

// Leaves cols and rows alone, so a rebuild can follow, and a second call finds nothing to unload.
void CTileStore::FreeGrid()
{
    for (auto& line : tiles)
        for (FIBITMAP* bitmap : line)
            if (bitmap)
                FreeImage_Unload(bitmap);
    tiles.clear();
}
