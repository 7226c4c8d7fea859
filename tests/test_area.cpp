// Areas on the map's grid: row spans and counts against a tile-by-tile count, and the
// messages for files that are not GeoJSON or GPX.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "area/area_files.h"
#include "area/area_rows.h"
#include "area/geo_area.h"
#include "support/temp_folder.h"

namespace {

using TileSet = std::set<std::pair<int32_t, int32_t>>; // row, column

// Collects every tile the sweep yields and checks its order on the way: rows strictly rising, and
// in each row inclusive column spans from left to right. The set would drop a tile swept twice
// without a word, so these checks must catch it.
TileSet SweptTiles(const GeoArea& area, int32_t zoom)
{
    TileSet tiles;
    AreaRows rows(area, zoom);
    std::vector<ColumnSpan> spans;
    int32_t row = -1, previous = -1;
    while (rows.Next(row, spans)) {
        EXPECT_GT(row, previous);
        previous = row;
        for (size_t i = 0; i < spans.size(); ++i) {
            EXPECT_LE(spans[i].first, spans[i].last);
            if (i > 0) {
                EXPECT_GT(spans[i].first, spans[i - 1].last + 1) << "spans apart and in order";
            }
            for (int32_t x = spans[i].first; x <= spans[i].last; ++x)
                tiles.emplace(row, x);
        }
    }
    return tiles;
}

// --- The tile-by-tile count, by other means than the sweep ---

// Whether the piece a-b passes through the inside of the square (not only along its edge).
bool CrossesOpenSquare(WorldPoint a, WorldPoint b, double x0, double y0)
{
    // t0 to t1 is the part of the piece within the square's extent on the axes done so far. From
    // (0, 0.5) to (2, 0.5) against the square at (1, 0), the x axis leaves 0.5 to 1, and the
    // middle at t = 0.75 is (1.5, 0.5): inside.
    double t0 = 0, t1 = 1;
    const double d[2] = {b.x - a.x, b.y - a.y}, p[2] = {a.x, a.y}, low[2] = {x0, y0};
    for (int axis = 0; axis < 2; ++axis) {
        if (d[axis] == 0) {
            // The piece keeps one value on this axis, so there is nothing to divide by. Lying
            // exactly on an edge counts as outside, which keeps a box drawn along tile edges from
            // taking the tiles beyond them.
            if (p[axis] <= low[axis] || p[axis] >= low[axis] + 1)
                return false;
            continue;
        }
        double ta = (low[axis] - p[axis]) / d[axis], tb = (low[axis] + 1 - p[axis]) / d[axis];
        if (ta > tb)
            std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
    }
    if (t0 >= t1)
        return false;
    // The middle of the overlap is tested again with strict bounds, so that a sliver left by
    // rounding along an edge is not taken for a crossing.
    const double t = (t0 + t1) / 2, mx = a.x + t * d[0], my = a.y + t * d[1];
    return mx > x0 && mx < x0 + 1 && my > y0 && my < y0 + 1;
}

bool InsidePolygon(const AreaPolygon& polygon, double px, double py, double scale)
{
    // Even-odd rule over all rings together: from a point in a hole, a ray to the right crosses
    // the outline and the hole an odd number of times each, which makes an even sum, so the point
    // is outside. j starts at the last corner, which closes the ring without a repeated first
    // point.
    bool inside = false;
    for (const auto& ring : polygon.rings)
        for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
            const double xi = ring[i].x * scale, yi = ring[i].y * scale, xj = ring[j].x * scale, yj = ring[j].y * scale;
            // The two comparisons count a corner where the outline passes the ray's height once,
            // not twice, and leave out level sides, for which yj - yi would be a division by 0.
            if ((yi > py) != (yj > py) && px < (xj - xi) * (py - yi) / (yj - yi) + xi)
                inside = !inside;
        }
    return inside;
}

// Distance from the piece to the closed square, by a search along the piece (the distance to
// a square is convex along a line).
double PieceToSquare(WorldPoint a, WorldPoint b, double x0, double y0)
{
    const auto at = [&](double t) {
        const double px = a.x + t * (b.x - a.x), py = a.y + t * (b.y - a.y);
        const double dx = std::max({x0 - px, 0.0, px - x0 - 1}), dy = std::max({y0 - py, 0.0, py - y0 - 1});
        return std::sqrt(dx * dx + dy * dy);
    };
    double low = 0, high = 1;
    // Each round drops a third that the minimum does not need, so 200 rounds shrink the range by
    // (2/3)^200, far below what a double can tell apart. On equal values the lower third goes,
    // which is right for a convex function, as a minimum then lies between m1 and m2.
    for (int i = 0; i < 200; ++i) {
        const double m1 = low + (high - low) / 3, m2 = high - (high - low) / 3;
        (at(m1) < at(m2) ? high : low) = at(m1) < at(m2) ? m2 : m1;
    }
    return std::min({at(0), at(1), at((low + high) / 2)});
}

// Whether a tile belongs to the area, decided for one square from the geometry alone. column is
// not wrapped: it may be negative or beyond the last column, which lets BruteTiles ask for the
// same tile a turn to the west or east.
bool BruteMember(const GeoArea& area, int32_t zoom, int64_t column, int32_t row)
{
    // World coordinates run from 0 to 1 across the map, so 2^zoom turns them into tile units, in
    // which a tile is a square of side 1.
    const double scale = std::ldexp(1.0, zoom);
    const double x0 = static_cast<double>(column), y0 = row;
    for (const AreaPolygon& polygon : area.polygons) {
        for (const auto& ring : polygon.rings)
            for (size_t i = 0; i < ring.size(); ++i) {
                const WorldPoint& a = ring[i];
                const WorldPoint& b = ring[(i + 1) % ring.size()];
                if (CrossesOpenSquare({a.x * scale, a.y * scale}, {b.x * scale, b.y * scale}, x0, y0))
                    return true;
            }
        // No side of this polygon passes through the square by now, so the square is wholly inside
        // or wholly outside and its centre speaks for all of it.
        if (InsidePolygon(polygon, x0 + 0.5, y0 + 0.5, scale))
            return true;
    }
    for (const AreaCorridor& corridor : area.corridors) {
        // A lone point makes one piece from the point to itself, so the distance test below
        // describes a disc; n points otherwise make n - 1 pieces.
        const size_t count = corridor.points.size() == 1 ? 1 : corridor.points.size() - 1;
        for (size_t i = 0; i < count; ++i) {
            const WorldPoint& a = corridor.points[i];
            const WorldPoint& b = corridor.points[std::min(i + 1, corridor.points.size() - 1)];
            const double latitude = std::max(std::fabs(WorldLatitude(a.y)), std::fabs(WorldLatitude(b.y)));
            // widthMetres is the reach on each side of the line. The map stretches by 1 /
            // cos(latitude), so the radius in tiles doubles at 60 degrees; the end farther from
            // the equator gives the larger radius and decides for the whole piece.
            const double radius = corridor.widthMetres / (kEquatorMetres * std::cos(latitude * M_PI / 180)) * scale;
            if (PieceToSquare({a.x * scale, a.y * scale}, {b.x * scale, b.y * scale}, x0, y0) < radius)
                return true;
        }
    }
    return false;
}

// Asks about 3 * 4^zoom squares, 12288 at zoom 6, so it suits only coarse zooms. The set keeps a
// tile once even when two turns reach it.
TileSet BruteTiles(const GeoArea& area, int32_t zoom)
{
    TileSet tiles;
    const int32_t n = 1 << zoom;
    for (int32_t row = 0; row < n; ++row)
        for (int32_t x = 0; x < n; ++x)
            // The area may reach a turn beyond either side of the world.
            for (int64_t turn = -1; turn <= 1; ++turn)
                if (BruteMember(area, zoom, x + turn * n, row))
                    tiles.emplace(row, x);
    return tiles;
}

// Compares three answers at each zoom from 0 on: the tiles swept, the tiles found one by one, and
// CountAreaTiles, which must equal the size of the same set.
void ExpectSameTiles(const GeoArea& area, int32_t lastZoom, const std::string& what)
{
    for (int32_t zoom = 0; zoom <= lastZoom; ++zoom) {
        const TileSet swept = SweptTiles(area, zoom), brute = BruteTiles(area, zoom);
        EXPECT_EQ(swept, brute) << what << " at zoom " << zoom;
        EXPECT_EQ(CountAreaTiles(area, zoom), static_cast<int64_t>(brute.size())) << what << " at zoom " << zoom;
    }
}

// EXPECT, not ASSERT, since an ASSERT can only stand in a function returning void; after a failed
// read the test goes on with whatever the area holds.
GeoArea GeoJson(const std::string& text)
{
    GeoArea area;
    std::string error;
    EXPECT_TRUE(ReadGeoJsonArea(text, area, error)) << error;
    return area;
}

GeoArea Gpx(const std::string& body, double width)
{
    GeoArea area;
    std::string error;
    EXPECT_TRUE(ReadGpxArea("<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/1/1\">" +
                                body + "</gpx>",
                            width, area, error))
        << error;
    return area;
}

} // namespace

TEST(AreaBoxes, TilesAgreeWithTheTileByTileCountAndTheDegreesOfEachTile)
{
    // Each box is checked twice: against the tile-by-tile count up to zoom 6, then at zooms 3 and
    // 7 against degree arithmetic that uses none of the area's stored geometry. A west greater
    // than the east means a box across the antimeridian.
    struct Case {
        double west, south, east, north;
    } cases[] = {
        {-10.5, 35.2, 30.3, 60.7},       // Europe
        {0, -30, 90, 0},                 // along tile edges at every zoom up to 2 west and east
        {170.2, -20.5, -165.7, 10.1},    // across the antimeridian
        {-180, -90, 180, 90},            // the whole world, poles beyond the map's edge
        {5.1, 80, 7.9, 89.9},            // reaching past the north edge
        {-0.001, -0.001, 0.001, 0.001},  // a speck about the centre: one tile of each quarter
        {179.5, 1, -179.5, 2},           // a narrow box across the antimeridian
    };
    for (const Case& c : cases) {
        GeoArea area;
        std::string error;
        ASSERT_TRUE(BoxArea(c.west, c.south, c.east, c.north, area, error)) << error;
        const std::string what = "box " + std::to_string(c.west) + "," + std::to_string(c.south) + "," +
                                 std::to_string(c.east) + "," + std::to_string(c.north);
        ExpectSameTiles(area, 6, what);
        // The same tiles from the degrees of each tile's edges.
        for (int32_t zoom : {3, 7}) {
            const int32_t n = 1 << zoom;
            int64_t expected = 0;
            for (int32_t row = 0; row < n; ++row) {
                const double north = WorldLatitude(static_cast<double>(row) / n),
                             south = WorldLatitude(static_cast<double>(row + 1) / n);
                // Strict on both sides: a tile that only shares an edge with the box is not
                // counted. Row 0 is the northernmost, so latitude falls as the row number grows.
                if (!(south < c.north && north > c.south))
                    continue;
                for (int32_t x = 0; x < n; ++x) {
                    const double west = x * 360.0 / n - 180, east = (x + 1) * 360.0 / n - 180;
                    // For a box across the antimeridian either side will do. With 170.2 to -165.7
                    // at zoom 3, where a tile is 45 degrees wide, column 7 ends at 180, above
                    // 170.2, and column 0 begins at -180, below -165.7; columns 1 to 6 meet
                    // neither condition.
                    const bool overlaps = c.west < c.east ? west < c.east && east > c.west
                                                          : east > c.west || west < c.east;
                    expected += overlaps;
                }
            }
            EXPECT_EQ(CountAreaTiles(area, zoom), expected) << what << " at zoom " << zoom;
        }
    }
}

TEST(AreaBoxes, RowsAndSpansOfSmallBoxes)
{
    // One area takes box after box, so each ParseBoxArea must replace the last one's shape: were
    // the first box still there at zoom 3, the sweep would begin at row 2 instead of 3.
    GeoArea area;
    std::string error;
    // One tile of zoom 2: the column east of the prime meridian, the row north of the equator.
    ASSERT_TRUE(ParseBoxArea("0,0.5,90,60", area, error)) << error;
    EXPECT_EQ(SweptTiles(area, 2), (TileSet{{1, 2}}));
    // Across the antimeridian at zoom 1: both columns of the northern row, as two pieces that
    // meet at the world's edge and so form one span of the whole row.
    ASSERT_TRUE(ParseBoxArea("90.5,10,-90.5,20", area, error)) << error;
    AreaRows rows(area, 1);
    int32_t row;
    std::vector<ColumnSpan> spans;
    ASSERT_TRUE(rows.Next(row, spans));
    EXPECT_EQ(row, 0);
    EXPECT_EQ(spans, (std::vector<ColumnSpan>{{0, 1}}));
    EXPECT_FALSE(rows.Next(row, spans));
    // At zoom 3 the same box keeps two spans apart, one each side of the antimeridian.
    AreaRows finer(area, 3);
    ASSERT_TRUE(finer.Next(row, spans));
    EXPECT_EQ(row, 3);
    // Columns are 45 degrees wide here: 90.5 to 180 takes columns 6 and 7, and -180 to -90.5 takes
    // 0 and 1. Latitudes 10 to 20 lie in row 3, between about 41 degrees and the equator.
    EXPECT_EQ(spans, (std::vector<ColumnSpan>{{0, 1}, {6, 7}}));
    // Rows from a given one on, as a resumed walk asks.
    ASSERT_TRUE(ParseBoxArea("-180,-80,180,80", area, error)) << error;
    // The 9 is the first row wanted. From the top the sweep would begin at row 1, as 80 degrees
    // lies in the row between about 82.7 and 79.2.
    AreaRows later(area, 4, 9);
    ASSERT_TRUE(later.Next(row, spans));
    EXPECT_EQ(row, 9);
    EXPECT_EQ(spans, (std::vector<ColumnSpan>{{0, 15}}));
}

TEST(AreaBoxes, CountsOverZoomsAddUp)
{
    GeoArea area;
    std::string error;
    // Zooms 0 to 10 hold 1 + 4 + 16 and so on up to 4^10, which adds up to (4^11 - 1) / 3 =
    // 1398101 tiles.
    ASSERT_TRUE(ParseBoxArea("-180,-90,180,90", area, error)) << error;
    // The whole world: 4^z tiles at zoom z.
    EXPECT_EQ(CountAreaTiles(area, 0, 10), ((int64_t{1} << 22) - 1) / 3);
    // 4^19 is 2^38: beyond 32 bits, and far too many for a count that visits tiles one by one.
    EXPECT_EQ(CountAreaTiles(area, 19), int64_t{1} << 38);
}

TEST(AreaBoxes, BadBoxesAreRefusedWithWhatIsWrong)
{
    // Besides malformed text, the table holds borders of the rules: equal west and east make no
    // box, a blank after a comma is refused, nan fails the latitude check, and latitudes 86 to 89
    // are valid but wholly off a map that ends near 85.05.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"1,2,3", "four numbers"},
        {"1,2,3,4,5", "four numbers"},
        {"a,2,3,4", "four numbers"},
        {"1, 2,3,4", "four numbers"},
        {"", "four numbers"},
        {"-181,0,10,10", "longitudes"},
        {"0,0,10,91", "latitudes"},
        {"0,nan,10,10", "latitudes"},
        {"0,10,10,5", "south edge"},
        {"10,0,10,5", "no width"},
        {"0,86,10,89", "beyond the map's edge"},
    };
    for (const Case& c : cases) {
        GeoArea area;
        std::string error;
        EXPECT_FALSE(ParseBoxArea(c.text, area, error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << ": " << error;
    }
}

TEST(AreaPolygons, APolygonWithAHoleAndAMultiPolygonAgreeWithTheTileByTileCount)
{
    const GeoArea holed = GeoJson(R"({"type": "Polygon", "coordinates": [
        [[-60, -50], [70, -45], [80, 60], [-10, 70], [-70, 30], [-60, -50]],
        [[-20, -10], [30, -15], [20, 30], [-20, -10]]]})");
    ASSERT_EQ(holed.polygons.size(), 1u);
    ASSERT_EQ(holed.polygons[0].rings.size(), 2u);
    ExpectSameTiles(holed, 6, "a polygon with a hole");
    // The hole takes tiles away at a fine zoom, where it holds whole tiles.
    GeoArea outline = holed;
    outline.polygons[0].rings.pop_back();
    EXPECT_LT(CountAreaTiles(holed, 7), CountAreaTiles(outline, 7));

    const GeoArea parts = GeoJson(R"({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {}, "geometry": {"type": "MultiPolygon", "coordinates": [
            [[[100, 10], [140, 5], [120, 40], [100, 10]]],
            [[[170, -40], [190, -40], [185, -10], [170, -40]]]]}},
        {"type": "Feature", "properties": null, "geometry": {"type": "Polygon", "coordinates": [
            [[-120, 20], [-100, 20], [-100, 45], [-120, 45], [-120, 20]]]}}]})");
    // Two polygons come from the MultiPolygon and one from the other feature. Longitude 190 lies
    // past the antimeridian, so tiles at the world's west edge belong to the area too.
    EXPECT_EQ(parts.polygons.size(), 3u);
    ExpectSameTiles(parts, 6, "a MultiPolygon across the antimeridian and a Polygon");
}

TEST(AreaPolygons, ADetailedOutlineTakesTheTilesOfItsPlainShapeAtTheCostOfItsCorners)
{
    // A quadrilateral and its hole, each side drawn through many points: far more corners in a
    // row than a count that pairs every corner with every other could go through.
    const std::vector<WorldPoint> outline = {ToWorld(-30, -20), ToWorld(50, -25), ToWorld(45, 60), ToWorld(-35, 55)};
    const std::vector<WorldPoint> hole = {ToWorld(0, 0), ToWorld(0, 20), ToWorld(20, 20), ToWorld(20, 0)};
    GeoArea plain, detailed;
    plain.polygons.push_back({{outline, hole}});
    AreaPolygon& polygon = detailed.polygons.emplace_back();
    for (const std::vector<WorldPoint>* ring : {&outline, &hole}) {
        std::vector<WorldPoint>& points = polygon.rings.emplace_back();
        for (size_t i = 0; i < ring->size(); ++i) {
            const WorldPoint &a = (*ring)[i], &b = (*ring)[(i + 1) % ring->size()];
            constexpr int kPointsPerSide = 100000;
            for (int k = 0; k < kPointsPerSide; ++k) {
                // t stops short of 1, because the next side begins with that corner. The points
                // are spaced in world coordinates, where the sides are straight; spaced in degrees
                // they would leave the line, since latitude is not linear on this map.
                const double t = double(k) / kPointsPerSide;
                points.push_back({a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)});
            }
        }
    }
    for (int32_t zoom = 0; zoom <= 12; ++zoom)
        EXPECT_EQ(CountAreaTiles(detailed, zoom), CountAreaTiles(plain, zoom)) << "zoom " << zoom;
    // The detailed outline is tied to the tile-by-tile count through the plain one: asking 12288
    // squares about 800000 corners each would take far too long.
    ExpectSameTiles(plain, 6, "the plain shape");
}

TEST(AreaCorridors, TracksAndRoutesAgreeWithTheTileByTileCount)
{
    const GeoArea track = Gpx(R"(<trk><name>a</name><trkseg>
        <trkpt lat="10.5" lon="-20.25"/><trkpt lat="30.1" lon="15.5"><ele>10</ele></trkpt>
        <trkpt lat="55.2" lon="25.3"/></trkseg></trk>)",
                              180000);
    ASSERT_EQ(track.corridors.size(), 1u);
    ExpectSameTiles(track, 6, "a track 180 km wide");

    // A route across the antimeridian, and a lone point: a disc about it.
    const GeoArea route = Gpx(R"(<rte><rtept lat="-15" lon="175.5"/><rtept lat="-12" lon="-176.2"/></rte>
        <trk><trkseg><trkpt lat="60.3" lon="100.7"/></trkseg></trk>)",
                              250000);
    ASSERT_EQ(route.corridors.size(), 2u);
    ExpectSameTiles(route, 6, "a route across the antimeridian and a point");

    // Narrow: only the tiles the line passes through, and those within 50 m of it.
    const GeoArea narrow = Gpx(R"(<trk><trkseg><trkpt lat="47.1" lon="8.2"/><trkpt lat="47.3" lon="8.9"/>
        </trkseg></trk>)",
                               50);
    ExpectSameTiles(narrow, 8, "a narrow track");
}

TEST(AreaFiles, BadFilesGetAMessageThatNamesThePlace)
{
    // message is a part the error must contain, often with the place. In the nested arrays the
    // first bracket stands at column 3, so column 35 is the 33rd bracket: 32 levels pass and the
    // next is refused.
    struct Case {
        bool gpx;
        const char* text;
        const char* message;
    } cases[] = {
        {false, "", "not JSON"},
        {false, "{\"type\": \"Polygon\",\n \"coordinates\": [[[0,0],[1,0],[1,1],[0,0]]]", "line 2"},
        {false, "[1, 2]", "at the top: expected an object"},
        {false, R"({"coordinates": []})", "no \"type\""},
        {false, R"({"type": "Blob"})", "not a GeoJSON type"},
        {false, R"({"type": "Point", "coordinates": [1, 2]})", "encloses no area"},
        {false, R"({"type": "Polygon"})", "no \"coordinates\""},
        {false, R"({"type": "Polygon", "coordinates": []})", "array of rings"},
        {false, R"({"type": "Polygon", "coordinates": [[[0,0],[1,0],[0,0]]]})", "coordinates[0]: a ring"},
        {false, R"({"type": "Polygon", "coordinates": [[[0,0],[1,0],[1,1],[0,1]]]})", "does not end where"},
        {false, R"({"type": "Polygon", "coordinates": [[[0,0],[1,"x"],[1,1],[0,0]]]})",
         "coordinates[0][1]: a position"},
        {false, R"({"type": "Polygon", "coordinates": [[[0,0],[1,95],[1,1],[0,0]]]})", "coordinates[0][1]: longitude"},
        {false, R"({"type": "MultiPolygon", "coordinates": [[[[0,0],[1,0],[1,1],[0,0]]], 7]})",
         "coordinates[1]: a polygon"},
        {false, R"({"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": null}]})",
         "features[0]: the Feature has no geometry"},
        {false, R"({"type": "FeatureCollection", "features": [{"type": "Polygon"}]})", "features[0]: a Feature"},
        {false, R"({"type": "FeatureCollection", "features": []})", "no Polygon or MultiPolygon"},
        {false, R"({"type": "FeatureCollection"})", "expected an array \"features\""},
        {false, "\n\n  [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", "line 3, column 35: arrays"},
        {true, "", "not XML"},
        {true, "<gpx><trk><trkseg><trkpt lat=\"1\" lon=\"2\">\n</trkseg></trk></gpx>", "line 2, column 3: not XML"},
        {true, "<kml></kml>", "line 1, column 1: a GPX file begins with <gpx>"},
        {true, "<gpx>\n<trk><trkseg><trkpt lat=\"1\"/></trkseg></trk></gpx>", "line 2, column 14: <trkpt> needs lat"},
        {true, "<gpx><trk><trkseg><trkpt lat=\"1\" lon=\"east\"/></trkseg></trk></gpx>", "lon=\"east\""},
        {true, "<gpx><trk><trkseg><trkpt lat=\"91\" lon=\"0\"/></trkseg></trk></gpx>", "latitudes run"},
        {true, "<gpx><trk><trkpt lat=\"1\" lon=\"0\"/></trk></gpx>", "<trkpt> outside a <trkseg>"},
        {true, "<gpx><rte><trkpt lat=\"1\" lon=\"0\"/></rte></gpx>", "<trkpt> outside a <trkseg>"},
        {true, "<gpx><wpt lat=\"1\" lon=\"2\"/><trk><trkseg></trkseg></trk></gpx>", "no track or route"},
        {true, "<!DOCTYPE gpx [<!ENTITY a \"aaaa\">]><gpx></gpx>", "no document type"},
    };
    for (const Case& c : cases) {
        GeoArea area;
        std::string error;
        const bool read = c.gpx ? ReadGpxArea(c.text, 1000, area, error) : ReadGeoJsonArea(c.text, area, error);
        EXPECT_FALSE(read) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n  said: " << error;
    }
    GeoArea area;
    std::string error;
    // NAN is a float, and the list needs one type for all its items, hence double{NAN}. The text
    // is a good route, so only the width can be at fault.
    for (double width : {0.0, -5.0, double{NAN}, 2e6}) {
        EXPECT_FALSE(ReadGpxArea("<gpx><rte><rtept lat=\"1\" lon=\"0\"/></rte></gpx>", width, area, error));
        EXPECT_NE(error.find("width"), std::string::npos) << error;
    }
    EXPECT_FALSE(ReadGeoJsonFile("no-such-area.geojson", area, error));
    EXPECT_EQ(error.rfind("no-such-area.geojson: ", 0), 0u) << error;
}

TEST(AreaFiles, LargeFilesAreReadInPiecesWithinABoundAndGivenUpOnceCancelled)
{
    // A track longer than the reader's pieces: a fault far down is told at its own line.
    std::string track = "<gpx><trk><trkseg>\n";
    // A line is 49 bytes, so 60000 of them make about 2.9 million, which clears the 2 MiB asked
    // for below. Steps of 1e-5 survive the six decimals of to_string, so the points differ.
    for (int i = 0; i < 60000; ++i)
        track += "<trkpt lat=\"" + std::to_string(45 + i * 1e-5) + "\" lon=\"5.000000000000000\"/>\n";
    ASSERT_GT(track.size(), size_t{2} << 20);
    const std::string whole = track + "</trkseg></trk></gpx>";
    GeoArea area;
    std::string error;
    ASSERT_TRUE(ReadGpxArea(whole, 1000, area, error)) << error;
    ASSERT_EQ(area.corridors.size(), 1u);
    EXPECT_EQ(area.corridors[0].points.size(), 60000u);
    EXPECT_FALSE(ReadGpxArea(track + "<trkpt lat=\"1\"/></trkseg></trk></gpx>", 1000, area, error));
    EXPECT_NE(error.find("line 60002, column 1: <trkpt> needs lat"), std::string::npos) << error;

    const std::string polygon = R"({"type": "Polygon", "coordinates": [[[0, 0], [4, 0], [4, 4], [0, 0]]]})";
    std::atomic<bool> cancel{false};
    // Looked at, never set: the same areas.
    ASSERT_TRUE(ReadGpxArea(whole, 1000, area, error, &cancel)) << error;
    EXPECT_EQ(area.corridors.at(0).points.size(), 60000u);
    ASSERT_TRUE(ReadGeoJsonArea(polygon, area, error, &cancel)) << error;
    ASSERT_EQ(area.polygons.size(), 1u);
    // Four positions are given, but the closing one repeats the first and is not kept.
    EXPECT_EQ(area.polygons[0].rings.at(0).size(), 3u);
    EXPECT_FALSE(ReadGeoJsonArea("[1, 2]", area, error, &cancel));
    EXPECT_NE(error.find("at the top"), std::string::npos) << error;
    // The flag is set before the calls, so even the short polygon's read must look at it at least
    // once before it finishes.
    cancel = true;
    EXPECT_FALSE(ReadGpxArea(whole, 1000, area, error, &cancel));
    EXPECT_EQ(error, kReadCancelled);
    EXPECT_FALSE(ReadGeoJsonArea(polygon, area, error, &cancel));
    EXPECT_EQ(error, kReadCancelled);

    // A file's size is looked at before it is read: one beyond the bound is refused as such.
    TempFolder folder;
    for (const char* name : {"huge.geojson", "huge.gpx"}) {
        WriteBytes(name, "");
        // Grows the empty file to one byte over the bound without writing data; where the file
        // system keeps sparse files it takes hardly any room.
        std::filesystem::resize_file(name, (uintmax_t{256} << 20) + 1);
        const bool read = std::string(name).ends_with(".gpx") ? ReadGpxFile(name, 1000, area, error)
                                                               : ReadGeoJsonFile(name, area, error);
        EXPECT_FALSE(read);
        EXPECT_EQ(error, std::string(name) + ": the file is larger than 256 MB, more than an area's file may take");
    }
    EXPECT_FALSE(ReadGpxFile(folder.Path(), 1000, area, error));
    EXPECT_EQ(error, folder.Path() + ": cannot be read: Is a directory");
}
