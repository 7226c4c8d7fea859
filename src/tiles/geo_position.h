#pragma once
// Places on the tiles' Mercator world in degrees: the fraction of the world's width and height
// at a longitude and latitude and back, and a place as people write it ("51.5, -0.12" or a
// "geo:" address).

#include <string>

// The projection of the tiles reaches this far north and south.
inline constexpr double kMaxLatitude = 85.0511287798066;

struct GeoPoint {
    double latitude = 0;
    double longitude = 0;
};

// Fraction of the world's width west of a longitude, and of its height north of a latitude
// (clamped to the projection's reach).
double WorldFractionX(double longitude);
double WorldFractionY(double latitude);
// Back: fractions outside 0..1 give longitudes beyond ±180 and latitudes past the reach.
double LongitudeAt(double fractionX);
double LatitudeAt(double fractionY);

// "lat, lon", "lat lon" or "geo:lat,lon[,altitude][;parameters]", in decimal degrees,
// latitude within ±90 and longitude within ±180; false for anything else.
bool ParseGeoPoint(const std::string& text, GeoPoint& point);

// "51.50000, -0.12000": five decimals, about a metre, as ParseGeoPoint reads it back.
std::string FormatGeoPoint(const GeoPoint& point);
