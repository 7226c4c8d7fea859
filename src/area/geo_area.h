#pragma once
// An area to take offline, on the map's own grid: polygons with holes and corridors along
// lines, in world units (x 0 at 180° west to 1 at 180° east, y 0 at the map's north edge to 1
// at its south edge), whatever form it was given in.

#include <cstdint>
#include <string>
#include <vector>

struct WorldPoint {
    double x = 0;
    double y = 0;
};

// Rings of one polygon: the first its outline, the others its holes. Inside means inside an
// odd number of its rings. A ring is closed from its last point back to its first.
struct AreaPolygon {
    std::vector<std::vector<WorldPoint>> rings;
};

// Every place within width metres of a line of points.
struct AreaCorridor {
    std::vector<WorldPoint> points;
    double widthMetres = 0;
};

// The union of its polygons and corridors. Columns may lie beyond 0 or 1, west or east of the
// antimeridian: they wrap around the world.
struct GeoArea {
    std::vector<AreaPolygon> polygons;
    std::vector<AreaCorridor> corridors;

    bool IsEmpty() const { return polygons.empty() && corridors.empty(); }
};

// The latitude of the map's north and south edges, about 85.0511°.
extern const double kMapEdgeLatitude;
// The length of the equator in metres, which the world's width stands for.
inline constexpr double kEquatorMetres = 40075016.686;

// A longitude and latitude in degrees on the map; latitudes beyond the map's edge lie on it.
WorldPoint ToWorld(double longitude, double latitude);
// The latitude in degrees of a world row.
double WorldLatitude(double y);

// West, south, east and north in degrees: a box. West beyond east crosses the antimeridian;
// latitudes beyond the map's edge are taken to it. False, with a message, for numbers out of
// range (longitudes -180 to 180, latitudes -90 to 90, south not north of north), or a box with
// no width or height.
bool BoxArea(double west, double south, double east, double north, GeoArea& area, std::string& error);

// "WEST,SOUTH,EAST,NORTH" in degrees, as BoxArea takes them.
bool ParseBoxArea(const std::string& text, GeoArea& area, std::string& error);
