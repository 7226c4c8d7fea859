/*
 * Turns a longitude and latitude box, given as numbers or text, into one or two rectangles on the
 * square Web Mercator map. Text is split into four numbers and handed to the numeric check, which
 * alone writes the area. Corners then go through ToWorld, which WorldLatitude undoes.
 */
#include "area/geo_area.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

// The latitude where asinh(tan(phi)) reaches pi, which makes y exactly 0 in ToWorld.
const double kMapEdgeLatitude = std::atan(std::sinh(M_PI)) * 180 / M_PI;

WorldPoint ToWorld(double longitude, double latitude)
{
    const double phi = std::clamp(latitude, -kMapEdgeLatitude, kMapEdgeLatitude) * M_PI / 180;
    const double y = (1 - std::asinh(std::tan(phi)) / M_PI) / 2;
    // Longitude 90 at the equator gives x 0.75, y 0.5. The clamp removes rounding that could push
    // y just past an edge.
    return {(longitude + 180) / 360, std::clamp(y, 0.0, 1.0)};
}

double WorldLatitude(double y)
{
    return std::atan(std::sinh(M_PI * (1 - 2 * y))) * 180 / M_PI;
}

namespace {

AreaPolygon Rectangle(double west, double north, double east, double south)
{
    const WorldPoint nw = ToWorld(west, north), se = ToWorld(east, south);
    return AreaPolygon{{{nw, {se.x, nw.y}, se, {nw.x, se.y}}}};
}

} // namespace

bool BoxArea(double west, double south, double east, double north, GeoArea& area, std::string& error)
{
    // strtod accepts "nan" and "inf"; a NaN let through here would pass the comparisons below.
    const auto inRange = [](double value, double limit) { return std::isfinite(value) && std::fabs(value) <= limit; };
    if (!inRange(west, 180) || !inRange(east, 180)) {
        error = "longitudes run from -180 to 180";
        return false;
    }
    if (!inRange(south, 90) || !inRange(north, 90)) {
        error = "latitudes run from -90 to 90";
        return false;
    }
    if (south >= north) {
        error = "the south edge must lie south of the north edge";
        return false;
    }
    if (west == east) {
        error = "the box has no width: west and east are the same";
        return false;
    }
    // Both latitudes would be clamped to the same edge, leaving a rectangle without height.
    if (south >= kMapEdgeLatitude || north <= -kMapEdgeLatitude) {
        error = "the box lies wholly beyond the map's edge, at 85.0511 degrees north and south";
        return false;
    }
    // Replaced only after every check, so a refused box leaves the caller's area untouched.
    area = GeoArea{};
    if (west < east) {
        area.polygons.push_back(Rectangle(west, north, east, south));
    } else {
        // Across the antimeridian: the part east of the western edge and the part west of the
        // eastern one.
        area.polygons.push_back(Rectangle(west, north, 180, south));
        // West 170, east -170 gives x 0.972 to 1 and 0 to 0.028.
        area.polygons.push_back(Rectangle(-180, north, east, south));
    }
    return true;
}

bool ParseBoxArea(const std::string& text, GeoArea& area, std::string& error)
{
    double values[4];
    const char* at = text.c_str();
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        errno = 0;
        values[i] = std::strtod(at, &end);
        const char expected = i < 3 ? ',' : '\0';
        // strtod skips leading blanks, hence the separate test for them.
        if (end == at || errno == ERANGE || *end != expected || std::isspace(static_cast<unsigned char>(*at))) {
            error = "a box is four numbers WEST,SOUTH,EAST,NORTH in degrees, not '" + text + "'";
            return false;
        }
        at = end + (i < 3 ? 1 : 0);
    }
    return BoxArea(values[0], values[1], values[2], values[3], area, error);
}
