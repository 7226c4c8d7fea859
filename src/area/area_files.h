#pragma once
// Areas read from files: the polygons of a GeoJSON file and corridors along the tracks and
// routes of a GPX file. A file that cannot stand as one gets one message naming the place of
// the fault: the line and column, or the path to the value ("features[2].geometry...").

//
// A read given a cancel flag gives up soon after the flag is set, false with kReadCancelled.

#include <atomic>
#include <string>

#include "area/geo_area.h"

// Polygon and MultiPolygon geometries, holes included, alone or in a Feature, a
// FeatureCollection or a GeometryCollection.
bool ReadGeoJsonArea(const std::string& text, GeoArea& area, std::string& error,
                     const std::atomic<bool>* cancel = nullptr);

// Every track segment and route of the file, each a corridor reaching widthMetres (more than 0,
// at most kMaxCorridorMetres) from its line.
bool ReadGpxArea(const std::string& text, double widthMetres, GeoArea& area, std::string& error,
                 const std::atomic<bool>* cancel = nullptr);

inline constexpr double kMaxCorridorMetres = 1000000;
inline constexpr const char* kReadCancelled = "the reading was cancelled";

// The same from a file (at most 256 MB, its size looked at before it is read); the message
// then begins with the file's name.
bool ReadGeoJsonFile(const std::string& path, GeoArea& area, std::string& error,
                     const std::atomic<bool>* cancel = nullptr);
bool ReadGpxFile(const std::string& path, double widthMetres, GeoArea& area, std::string& error,
                 const std::atomic<bool>* cancel = nullptr);
