#include "mapservice/world_picture.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <FreeImage.h>

// The larger of two scores wins. Blue leading the stronger of red and green by 2 or less scores 0,
// and by 14 or more scores 1. A brightest channel of 16 or more scores 0 for darkness, 8 or less
// scores 1. Pure black has no blue lead but still counts as full water through darkness.
float WaterLikeness(int red, int green, int blue)
{
    const float blueMargin = static_cast<float>(blue - std::max(red, green));
    const float bluish = std::clamp((blueMargin - 2.0f) / 12.0f, 0.0f, 1.0f);
    const float darkness = std::clamp((16.0f - static_cast<float>(std::max({red, green, blue}))) / 8.0f, 0.0f, 1.0f);
    return std::max(bluish, darkness);
}

std::unique_ptr<CWorldPicture> CWorldPicture::Load(const std::string& path)
{
    FIBITMAP* loaded = FreeImage_Load(FIF_JPEG, path.c_str(), JPEG_ACCURATE);
    if (!loaded)
        return nullptr;
    // The conversion returns a separate bitmap, so the loaded one is released whether or not it
    // succeeded.
    FIBITMAP* bitmap = FreeImage_ConvertTo24Bits(loaded);
    FreeImage_Unload(loaded);
    if (!bitmap)
        return nullptr;
    const int width = static_cast<int>(FreeImage_GetWidth(bitmap));
    const int height = static_cast<int>(FreeImage_GetHeight(bitmap));
    if (width < 2 || height < 2) {
        FreeImage_Unload(bitmap);
        return nullptr;
    }
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int row = 0; row < height; ++row) {
        // FreeImage counts scan lines from the bottom, so the index is flipped to put north in row
        // 0. Fetching each line by call also steps over the padding at the end of bitmap rows.
        const BYTE* line = FreeImage_GetScanLine(bitmap, height - 1 - row);
        uint8_t* out = &rgb[static_cast<size_t>(row) * width * 3];
        for (int col = 0; col < width; ++col) {
            // FreeImage's channel order depends on the platform; these constants give the right
            // byte offsets.
            out[3 * col + 0] = line[3 * col + FI_RGBA_RED];
            out[3 * col + 1] = line[3 * col + FI_RGBA_GREEN];
            out[3 * col + 2] = line[3 * col + FI_RGBA_BLUE];
        }
    }
    FreeImage_Unload(bitmap);
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<CWorldPicture> world(new CWorldPicture);
    world->Build(width, height, rgb);
    return world;
}

namespace {

// Made-up continents: round lumps on the sphere, their coasts roughened by a few waves through
// the unit sphere (no seam at the date line, no pinch at the poles). Positive on land.
double ContinentField(double longitude, double latitude)
{
    const auto unit = [](double lonDeg, double latDeg, double out[3]) {
        const double lon = lonDeg * std::numbers::pi / 180.0;
        const double lat = latDeg * std::numbers::pi / 180.0;
        out[0] = std::cos(lat) * std::cos(lon);
        out[1] = std::cos(lat) * std::sin(lon);
        out[2] = std::sin(lat);
    };
    double p[3];
    unit(longitude, latitude, p);
    struct Lump {
        double longitude, latitude, radius; // degrees
    };
    static constexpr Lump lumps[] = {
        {-100, 45, 24}, {-60, -15, 20}, {15, 50, 16}, {20, 5, 24},   {95, 48, 28},
        {135, -25, 14}, {78, 20, 12},   {-40, 72, 9}, {115, 0, 8},   {0, -90, 18},
    };
    // Far from every lump the field rests at -0.5. The wave weights add up to 0.40, so open ocean
    // stays at -0.1 or below and no stray islands appear.
    double land = -0.5;
    for (const Lump& lump : lumps) {
        double c[3];
        unit(lump.longitude, lump.latitude, c);
        // Rounding can push the dot product of two unit vectors just past 1, where acos would give
        // NaN.
        const double angle = std::acos(std::clamp(p[0] * c[0] + p[1] * c[1] + p[2] * c[2], -1.0, 1.0)) * 180.0 / std::numbers::pi;
        // Gives 0.5 at a lump's centre, 0 at its radius and -0.5 at twice the radius. Taking the
        // maximum lets overlapping lumps merge instead of adding up.
        land = std::max(land, 0.5 - angle / lump.radius / 2);
    }
    struct Wave {
        double kx, ky, kz, phase, weight;
    };
    static constexpr Wave waves[] = {
        {6.2, -2.9, -3.3, 1.4, 0.10}, {-1.8, -6.6, 2.4, 0.2, 0.09}, {8.1, -6.2, 5.5, 1.1, 0.07},
        {-7.4, 9.3, -4.8, 3.6, 0.06}, {12.5, 4.1, -9.7, 2.8, 0.04}, {-5.2, -13.1, 8.8, 4.7, 0.04},
    };
    for (const Wave& w : waves)
        land += w.weight * std::sin(w.kx * p[0] + w.ky * p[1] + w.kz * p[2] + w.phase);
    return land;
}

} // namespace

std::unique_ptr<CWorldPicture> CWorldPicture::Synthetic()
{
    constexpr int width = 1024;
    constexpr int height = 512;
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int row = 0; row < height; ++row) {
        // Samples at pixel centres, matching the half-pixel shift in ColumnSpan and RowSpan: row 0
        // of 512 lies at about 89.82 degrees.
        const double latitude = 90.0 - (row + 0.5) * 180.0 / height;
        for (int col = 0; col < width; ++col) {
            const double longitude = (col + 0.5) * 360.0 / width - 180.0;
            const double land = ContinentField(longitude, latitude);
            double r, g, b;
            if (land > 0 && std::fabs(latitude) > 66.0) {
                // Blue leads green by just 2 here, so WaterLikeness still scores ice as land.
                r = 245, g = 248, b = 250; // ice
            } else if (land > 0) {
                // Deserts along the tropics, forest elsewhere, drier inland.
                const double dryness = std::clamp(1.0 - std::fabs(std::fabs(latitude) - 24.0) / 14.0, 0.0, 1.0)
                    * std::clamp(land * 2.5, 0.0, 1.0);
                // Dryness peaks at 24 degrees and fades out by 10 and 38. Even at 1 the colour is
                // 210, 180, 120, which fits a byte and is not bluish.
                r = 40 + dryness * 170;
                g = 80 + dryness * 100;
                b = 25 + dryness * 95;
            } else {
                // Runs from 1 at the coast to 0 where the field falls to about -0.083. Both ends
                // have blue leading by 50 or more, so all sea scores as full water.
                const double shallow = std::clamp(1.0 + land * 12.0, 0.0, 1.0);
                r = 5 + shallow * 25;
                g = 20 + shallow * 70;
                b = 70 + shallow * 80;
            }
            uint8_t* out = &rgb[(static_cast<size_t>(row) * width + col) * 3];
            out[0] = static_cast<uint8_t>(r);
            out[1] = static_cast<uint8_t>(g);
            out[2] = static_cast<uint8_t>(b);
        }
    }
    std::unique_ptr<CWorldPicture> world(new CWorldPicture);
    world->synthetic = true;
    world->Build(width, height, rgb);
    return world;
}

void CWorldPicture::Build(int width, int height, const std::vector<uint8_t>& rgb)
{
    Level full;
    full.width = width;
    full.height = height;
    full.pixels.resize(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i) {
        const uint8_t* in = &rgb[i * 3];
        uint8_t* out = &full.pixels[i * 4];
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        // Water is judged at full size and then averaged like a colour, so a coarse pixel holds
        // the share of water beneath it.
        out[3] = static_cast<uint8_t>(std::lround(WaterLikeness(in[0], in[1], in[2]) * 255.0f));
    }
    levels.push_back(std::move(full));

    // Halve until the picture is about one coarsest tile wide.
    while (levels.back().width > 256 && levels.back().height > 1) {
        // This reference lasts only until the push_back below, which may move the levels; the new
        // level is therefore built apart and added last.
        const Level& in = levels.back();
        Level out;
        out.width = in.width / 2;
        out.height = in.height / 2;
        out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
        for (int row = 0; row < out.height; ++row) {
            const int r0 = 2 * row;
            const int r1 = std::min(r0 + 1, in.height - 1);
            for (int col = 0; col < out.width; ++col) {
                const int c0 = 2 * col;
                const int c1 = std::min(c0 + 1, in.width - 1);
                for (int ch = 0; ch < 4; ++ch) {
                    const int sum = in.pixels[(static_cast<size_t>(r0) * in.width + c0) * 4 + ch]
                        + in.pixels[(static_cast<size_t>(r0) * in.width + c1) * 4 + ch]
                        + in.pixels[(static_cast<size_t>(r1) * in.width + c0) * 4 + ch]
                        + in.pixels[(static_cast<size_t>(r1) * in.width + c1) * 4 + ch];
                    // Adding 2 rounds to nearest: a sum of 6 gives 2, and the largest, 1020, gives
                    // 255.
                    out.pixels[(static_cast<size_t>(row) * out.width + col) * 4 + ch] = static_cast<uint8_t>((sum + 2) / 4);
                }
            }
        }
        levels.push_back(std::move(out));
    }
}

// Level n needs at least 2^n source pixels per output pixel, so in-between scales take the finer
// level. With width 1024 and 1.40625 degrees per pixel, that is 4 source pixels and level 2.
int CWorldPicture::LevelFor(double degreesPerPixel) const
{
    const double sourcePixels = degreesPerPixel * Width() / 360.0;
    int level = 0;
    while (level + 1 < static_cast<int>(levels.size()) && sourcePixels >= std::ldexp(1.0, level + 1))
        ++level;
    return level;
}

namespace {

// Where a sample falls between two source pixels along one axis.
struct Span {
    int first, second;
    float weight; // of the second
};

Span ColumnSpan(double longitude, int width)
{
    // Pixel centres lie at half steps, hence the 0.5. Longitude -180 at width 1024 gives u = -0.5,
    // so columns 1023 and 0 are blended equally across the date line.
    const double u = (longitude + 180.0) / 360.0 * width - 0.5;
    const double uf = std::floor(u);
    // Columns wrap around the world.
    const long long w = width;
    const long long c = static_cast<long long>(uf);
    // The remainder of a negative number is negative in C++, so w is added before the second
    // remainder.
    return {static_cast<int>(((c % w) + w) % w), static_cast<int>((((c + 1) % w) + w) % w), static_cast<float>(u - uf)};
}

Span RowSpan(double latitude, int height)
{
    const double v = (90.0 - latitude) / 180.0 * height - 0.5;
    const double vf = std::floor(v);
    // Rows stop at the poles.
    const auto clampRow = [&](double r) { return static_cast<int>(std::clamp(r, 0.0, static_cast<double>(height - 1))); };
    // At latitude 90 both rows clamp to 0, so the weight no longer matters.
    return {clampRow(vf), clampRow(vf + 1), static_cast<float>(v - vf)};
}

} // namespace

WorldSample CWorldPicture::SampleAt(double longitude, double latitude, int level) const
{
    WorldSample out;
    SampleGrid(&longitude, 1, &latitude, 1, level, &out);
    return out;
}

void CWorldPicture::SampleGrid(const double* longitudes, int longitudeCount, const double* latitudes, int latitudeCount,
                               int level, WorldSample* out) const
{
    // Out-of-range levels fall back to the nearest existing one.
    const Level& l = levels[static_cast<size_t>(std::clamp(level, 0, static_cast<int>(levels.size()) - 1))];
    // Column positions are the same for every row, so they are worked out once. The caller
    // provides room in out for longitudeCount * latitudeCount samples.
    std::vector<Span> columns(static_cast<size_t>(longitudeCount));
    for (int i = 0; i < longitudeCount; ++i)
        columns[i] = ColumnSpan(longitudes[i], l.width);
    for (int j = 0; j < latitudeCount; ++j) {
        const Span row = RowSpan(latitudes[j], l.height);
        const uint8_t* top = &l.pixels[static_cast<size_t>(row.first) * l.width * 4];
        const uint8_t* bottom = &l.pixels[static_cast<size_t>(row.second) * l.width * 4];
        for (int i = 0; i < longitudeCount; ++i) {
            const Span& col = columns[i];
            float value[4];
            for (int ch = 0; ch < 4; ++ch) {
                const float t = top[col.first * 4 + ch] + (top[col.second * 4 + ch] - top[col.first * 4 + ch]) * col.weight;
                const float b = bottom[col.first * 4 + ch] + (bottom[col.second * 4 + ch] - bottom[col.first * 4 + ch]) * col.weight;
                value[ch] = t + (b - t) * row.weight;
            }
            // Colours stay on the 0 to 255 scale; only water is brought back to 0 to 1.
            out[static_cast<size_t>(j) * longitudeCount + i] = {value[0], value[1], value[2], value[3] / 255.0f};
        }
    }
}
