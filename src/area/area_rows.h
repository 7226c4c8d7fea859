#pragma once
// The tiles of an area at one zoom, row by row as runs of columns: never tile by tile, so
// that counting and walking cost what the rows and edges do, not what the tiles do.
//
// A tile belongs to the area when its square and the area overlap: a tile that meets the area
// only along its edge or at a corner does not, so a box drawn along tile edges takes exactly
// the tiles inside it. A corridor's tile lies less than the width from its line somewhere.

#include <cstdint>
#include <vector>

#include "area/geo_area.h"

// Columns first to last, both included.
struct ColumnSpan {
    int32_t first = 0;
    int32_t last = 0;

    friend bool operator==(const ColumnSpan&, const ColumnSpan&) = default;
};

// Zooms in the usual numbering: 0 is the whole world in one tile.
inline constexpr int32_t kAreaMaxZoom = 19;

// Sweeps the rows of an area at one zoom from north to south; keeps only the edges and line
// pieces that reach the current row, whatever the area's size.
class AreaRows {
public:
    // Rows from fromRow on; zoom 0 to kAreaMaxZoom.
    AreaRows(const GeoArea& area, int32_t zoom, int32_t fromRow = 0);
    AreaRows(const AreaRows&) = delete;
    AreaRows& operator=(const AreaRows&) = delete;

    // The next row holding any tile of the area, with its spans sorted west to east, apart
    // from one another and within the world; false once no row is left.
    bool Next(int32_t& row, std::vector<ColumnSpan>& spans);

private:
    struct Edge {
        double top, bottom, xTop, slope;
        double X(double y) const { return xTop + slope * (y - top); }
    };
    // A side along a row.
    struct Flat {
        double y, west, east;
    };
    struct PolygonSweep {
        std::vector<Edge> edges; // by top
        size_t next = 0;
        std::vector<Edge> active;
        std::vector<Flat> flats; // by y
        size_t nextFlat = 0;
    };
    struct Piece {
        WorldPoint a, b;
        double radius, top, bottom;
    };

    void PolygonRow(PolygonSweep& sweep, int32_t row);
    void CorridorRow(int32_t row);
    void AddColumns(int64_t first, int64_t last);

    int64_t size;
    int32_t row;
    int32_t lastRow;
    std::vector<PolygonSweep> polygons;
    std::vector<Piece> pieces; // by top
    size_t nextPiece = 0;
    std::vector<Piece> activePieces;
    std::vector<std::pair<int64_t, int64_t>> found;
    std::vector<double> events;
    std::vector<double> crossings;
};

// The number of tiles of the area at a zoom, or over zooms first to last.
int64_t CountAreaTiles(const GeoArea& area, int32_t zoom);
int64_t CountAreaTiles(const GeoArea& area, int32_t firstZoom, int32_t lastZoom);

// Whether a line piece from a to b lies nearer than radius to the square of a tile; all in
// tiles of one zoom.
bool PieceNearTile(const WorldPoint& a, const WorldPoint& b, double radius, int64_t column, int64_t row);
