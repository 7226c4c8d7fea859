#pragma once
// The world picture the service draws from: a plate carree image (longitude -180 at the left
// edge, latitude 90 at the top), kept as a pyramid of halved copies so that coarse tiles average
// many source pixels instead of picking a few. Each pixel carries its colour and how much it
// looks like open water, so the street map and the overlay follow the same coastlines as the
// satellite picture.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline constexpr const char* kBlueMarblePath = "/usr/share/marble/data/maps/earth/bluemarble/bluemarble.jpg";

// One sample: red, green, blue 0..255, water 0 (land) .. 1 (sea).
struct WorldSample {
    float red = 0;
    float green = 0;
    float blue = 0;
    float water = 0;
};

class CWorldPicture {
public:
    // Reads the picture (JPEG); none if it is missing or cannot be decoded.
    static std::unique_ptr<CWorldPicture> Load(const std::string& path);
    // A plain made-up world of oceans, continents, deserts and ice caps.
    static std::unique_ptr<CWorldPicture> Synthetic();

    // Bilinear sample at a place (degrees) from one pyramid level (0 is full size).
    WorldSample SampleAt(double longitude, double latitude, int level) const;
    // The same for every crossing of some longitudes and latitudes; out[row * count + col].
    void SampleGrid(const double* longitudes, int longitudeCount, const double* latitudes, int latitudeCount,
                    int level, WorldSample* out) const;
    // The level to sample for a tile whose pixels each span `degreesPerPixel` of longitude.
    int LevelFor(double degreesPerPixel) const;

    int Width() const { return levels.front().width; }
    int Height() const { return levels.front().height; }
    bool IsSynthetic() const { return synthetic; }

private:
    struct Level {
        int width = 0;
        int height = 0;
        std::vector<uint8_t> pixels; // rows from the top, 4 bytes each: red, green, blue, water
    };

    CWorldPicture() = default;
    // Takes full-size pixels (rows from the top, red green blue), works out the water and the pyramid.
    void Build(int width, int height, const std::vector<uint8_t>& rgb);

    std::vector<Level> levels;
    bool synthetic = false;
};

// How much a satellite colour looks like water (0 land .. 1 sea): the sea of such pictures is
// clearly bluer than it is red or green, and lakes are often drawn near black.
float WaterLikeness(int red, int green, int blue);
