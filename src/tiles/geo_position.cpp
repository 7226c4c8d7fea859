/*
 * Turns degrees into fractions of the Mercator world and back, and reads and prints coordinates.
 * ParseGeoPoint moves one index through the text, ReadNumber carries it past each number, and the
 * point is accepted only if the index ends at the end of the text.
 */
#include "tiles/geo_position.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

constexpr double kPi = 3.14159265358979323846;

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A decimal number at text[at...], skipping spaces before it; at moves past it.
bool ReadNumber(const std::string& text, size_t& at, double& value)
{
    while (at < text.size() && IsSpace(text[at]))
        ++at;
    // from_chars takes no leading '+'.
    if (at < text.size() && text[at] == '+' && at + 1 < text.size() && text[at + 1] != '-')
        ++at;
    const char* begin = text.data() + at;
    // The fixed format takes no exponent: "1e2" reads as 1 and leaves at on the 'e', which
    // ParseGeoPoint then refuses.
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value, std::chars_format::fixed);
    // from_chars reads "inf" and "nan" without an error, hence the second test.
    if (error != std::errc() || !std::isfinite(value))
        return false;
    at += size_t(end - begin);
    return true;
}

} // namespace

double WorldFractionX(double longitude)
{
    return (longitude + 180) / 360;
}

double WorldFractionY(double latitude)
{
    // Towards 90 degrees the tangent grows without bound, so the latitude is held to the reach
    // first.
    const double phi = std::clamp(latitude, -kMaxLatitude, kMaxLatitude) * kPi / 180;
    // Latitude 0 gives log(0 + 1) = 0 and so 0.5, the middle; north is towards 0 and south towards
    // 1.
    return (1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / kPi) / 2;
}

double LongitudeAt(double fractionX)
{
    return fractionX * 360 - 180;
}

double LatitudeAt(double fractionY)
{
    return std::atan(std::sinh(kPi * (1 - 2 * fractionY))) * 180 / kPi;
}

bool ParseGeoPoint(const std::string& text, GeoPoint& point)
{
    size_t at = 0;
    while (at < text.size() && IsSpace(text[at]))
        ++at;
    bool uri = false;
    if (text.size() - at >= 4) {
        std::string scheme = text.substr(at, 4);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) { return char(std::tolower(c)); });
        if (scheme == "geo:") {
            uri = true;
            at += 4;
        }
    }
    GeoPoint read;
    if (!ReadNumber(text, at, read.latitude))
        return false;
    while (at < text.size() && IsSpace(text[at]))
        ++at;
    // Without a comma a space must part the numbers: "51.5 -0.12" passes, "51.5-0.12" does not. A
    // "geo:" text needs the comma.
    const bool comma = at < text.size() && text[at] == ',';
    if (comma)
        ++at;
    else if (uri || at == 0 || !IsSpace(text[at - 1]))
        return false;
    if (!ReadNumber(text, at, read.longitude))
        return false;
    if (uri) {
        // An altitude, then parameters such as ";u=35" or ";crs=wgs84", which change nothing here.
        double altitude;
        if (at < text.size() && text[at] == ',' && !ReadNumber(text, ++at, altitude))
            return false;
        if (at < text.size() && text[at] == ';')
            at = text.size();
    }
    while (at < text.size() && IsSpace(text[at]))
        ++at;
    if (at != text.size() || std::fabs(read.latitude) > 90 || std::fabs(read.longitude) > 180)
        return false;
    // Written only here, so a refused text leaves the caller's point as it was.
    point = read;
    return true;
}

std::string FormatGeoPoint(const GeoPoint& point)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.5f, %.5f", point.latitude, point.longitude);
    return text;
}
