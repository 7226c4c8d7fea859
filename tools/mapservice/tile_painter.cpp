/*
 * Turns a tile key into the bytes of an encoded image. PaintTile places the tile in the pixels of
 * the whole Web-Mercator world at its zoom. Satellite and street-map tiles then sample the world
 * picture once into a grid and colour a canvas from it, while overlays skip the sampling and start
 * from a transparent canvas. The ground has to be painted before the graticule, because Set
 * replaces a pixel and Blend composites over what is there. Encode turns the canvas into JPEG or
 * PNG bytes. Calls share only constant tables and the const world picture, and each owns its
 * canvas, which fits the way CMapService::TileBytes draws outside the cache lock.
 */
#include "mapservice/tile_painter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include <FreeImage.h>

namespace {

constexpr int kTileSize = 256;
constexpr double kPi = std::numbers::pi;

struct Colour {
    float red, green, blue;
};

Colour Mix(const Colour& a, const Colour& b, float t)
{
    return {a.red + (b.red - a.red) * t, a.green + (b.green - a.green) * t, a.blue + (b.blue - a.blue) * t};
}

uint8_t ToByte(float value)
{
    // Clamping comes first because converting an out-of-range float to a byte is undefined. Adding
    // 0.5 rounds to nearest, and 255.5 still truncates to 255.
    return static_cast<uint8_t>(std::clamp(value, 0.0f, 255.0f) + 0.5f);
}

// Pixels of one tile, rows from the top, red green blue alpha.
struct Canvas {
    // Starts at zero alpha everywhere; PaintOverlay relies on this for the transparent parts of
    // its tile.
    std::vector<uint8_t> rgba = std::vector<uint8_t>(kTileSize * kTileSize * 4, 0);

    // Does no bounds check, unlike Blend: col and row must be within 0..255.
    void Set(int col, int row, const Colour& c, float alpha = 1.0f)
    {
        uint8_t* p = &rgba[(static_cast<size_t>(row) * kTileSize + col) * 4];
        p[0] = ToByte(c.red);
        p[1] = ToByte(c.green);
        p[2] = ToByte(c.blue);
        p[3] = ToByte(alpha * 255.0f);
    }

    // Paints over a pixel with the given opacity ("over" compositing, also over transparency).
    void Blend(int col, int row, const Colour& c, float alpha)
    {
        // Lines and labels may hang over the tile's edge, so clipping happens here and callers can
        // pass any position.
        if (col < 0 || row < 0 || col >= kTileSize || row >= kTileSize)
            return;
        uint8_t* p = &rgba[(static_cast<size_t>(row) * kTileSize + col) * 4];
        const float below = p[3] / 255.0f;
        const float out = alpha + below * (1.0f - alpha);
        // Nothing visible on either side; this also keeps the division by out below away from
        // zero.
        if (out <= 0.0f)
            return;
        // Stored colours are not premultiplied, so each is weighted by its own opacity and the sum
        // divided by the resulting one. White at 0.45 over an empty pixel stays 255 with alpha
        // 115, rather than darkening towards the black beneath; over an opaque pixel this is a
        // plain mix.
        const auto channel = [&](uint8_t old, float top) { return ToByte((top * alpha + old * below * (1.0f - alpha)) / out); };
        p[0] = channel(p[0], c.red);
        p[1] = channel(p[1], c.green);
        p[2] = channel(p[2], c.blue);
        p[3] = ToByte(out * 255.0f);
    }
};

// Where one tile lies in the world, in pixels of its zoom level's whole-world image.
struct TilePlace {
    double worldPixels; // width (and height) of the whole world at this zoom
    double left;        // world pixel of the tile's left edge
    double top;         // world pixel of the tile's top edge

    explicit TilePlace(const TileKey& key)
        : worldPixels(static_cast<double>(kTileSize) * TilesPerAxis(key.zoom)),
          left(static_cast<double>(key.x) * kTileSize),
          top(static_cast<double>(key.y) * kTileSize)
    {
    }

    double Longitude(double worldX) const { return worldX / worldPixels * 360.0 - 180.0; }
    double Latitude(double worldY) const
    {
        // Inverse of the Mercator projection in WorldY. The top edge, worldY 0, gives
        // atan(sinh(pi)), about 85.05 degrees, and the middle gives 0. Positions outside the world
        // still give a latitude within 90 degrees.
        return std::atan(std::sinh(kPi * (1.0 - 2.0 * worldY / worldPixels))) * 180.0 / kPi;
    }
    double WorldX(double longitude) const { return (longitude + 180.0) / 360.0 * worldPixels; }
    double WorldY(double latitude) const
    {
        const double lat = latitude * kPi / 180.0;
        return (1.0 - std::asinh(std::tan(lat)) / kPi) / 2.0 * worldPixels;
    }
};

// The places of every pixel centre of a tile (and of a ring of one pixel around it), sampled once.
struct TileSamples {
    // One extra pixel on each side lets PaintMap look at the neighbours of edge pixels without
    // sampling the next tile.
    static constexpr int kSide = kTileSize + 2;
    std::vector<WorldSample> samples = std::vector<WorldSample>(kSide * kSide);

    TileSamples(const CWorldPicture& world, const TilePlace& place)
    {
        // The argument is the width of one tile pixel in degrees of longitude: 360 / 256 = 1.40625
        // at zoom 17.
        const int level = world.LevelFor(360.0 / place.worldPixels);
        std::array<double, kSide> longitudes;
        std::array<double, kSide> latitudes;
        for (int i = 0; i < kSide; ++i) {
            // Index 0 is the ring pixel before the tile and 0.5 moves to the pixel's centre. For
            // the tile at the world's left edge, the first longitude therefore lies slightly west
            // of -180.
            longitudes[i] = place.Longitude(place.left + i - 1 + 0.5);
            latitudes[i] = place.Latitude(place.top + i - 1 + 0.5);
        }
        world.SampleGrid(longitudes.data(), kSide, latitudes.data(), kSide, level, samples.data());
    }

    // col and row from -1 to kTileSize.
    const WorldSample& At(int col, int row) const { return samples[static_cast<size_t>(row + 1) * kSide + (col + 1)]; }
};

// A small pixel font for the graticule labels.
struct Glyph {
    char ch;
    // All seven strings of a glyph must be equally long: the width is taken from the first one,
    // and DrawText reads that many characters from each.
    std::array<const char*, 7> rows;
};

constexpr Glyph kGlyphs[] = {
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
    {'.', {".", ".", ".", ".", ".", ".", "#"}},
    {'d', {".#.", "#.#", ".#.", "...", "...", "...", "..."}}, // degree sign
};
constexpr int kGlyphHeight = 7;

const Glyph* FindGlyph(char ch)
{
    for (const Glyph& g : kGlyphs)
        if (g.ch == ch)
            return &g;
    return nullptr;
}

// Counts one blank column between glyphs but none after the last, so "45dN" is 5+1+5+1+3+1+5 = 21
// pixels wide. Characters without a glyph are skipped just as in DrawText; the two must agree, or
// the text would overrun its mask.
int TextWidth(const std::string& text)
{
    int width = 0;
    for (char ch : text)
        if (const Glyph* g = FindGlyph(ch))
            width += static_cast<int>(std::strlen(g->rows[0])) + 1;
    return width > 0 ? width - 1 : 0;
}

// Text with its top-left corner at (col, row) of the tile, which may lie outside it; a halo of
// one pixel keeps it legible on any ground.
void DrawText(Canvas& canvas, int col, int row, const std::string& text, const Colour& ink, const Colour& halo, float haloAlpha)
{
    // The mask has a border of one pixel for the halo, which is why x starts at 1 and the drawing
    // below subtracts 1 from the position.
    std::vector<uint8_t> mask(static_cast<size_t>(TextWidth(text) + 2) * (kGlyphHeight + 2), 0);
    const int maskWidth = TextWidth(text) + 2;
    int x = 1;
    for (char ch : text) {
        const Glyph* g = FindGlyph(ch);
        if (!g)
            continue;
        const int w = static_cast<int>(std::strlen(g->rows[0]));
        for (int r = 0; r < kGlyphHeight; ++r)
            for (int c = 0; c < w; ++c)
                if (g->rows[r][c] == '#')
                    mask[static_cast<size_t>(r + 1) * maskWidth + x + c] = 1;
        x += w + 1;
    }
    const int maskHeight = kGlyphHeight + 2;
    const auto inkAt = [&](int c, int r) {
        return c >= 0 && r >= 0 && c < maskWidth && r < maskHeight && mask[static_cast<size_t>(r) * maskWidth + c];
    };
    for (int r = 0; r < maskHeight; ++r)
        for (int c = 0; c < maskWidth; ++c) {
            // Ink pixels get no halo, and the mask merges the halos of adjacent glyphs, so each
            // halo pixel is blended once per text and its opacity does not build up.
            if (inkAt(c, r))
                continue;
            bool near = false;
            for (int dr = -1; dr <= 1 && !near; ++dr)
                for (int dc = -1; dc <= 1 && !near; ++dc)
                    near = inkAt(c + dc, r + dr);
            if (near)
                canvas.Blend(col + c - 1, row + r - 1, halo, haloAlpha);
        }
    for (int r = 0; r < maskHeight; ++r)
        for (int c = 0; c < maskWidth; ++c)
            if (inkAt(c, r))
                canvas.Blend(col + c - 1, row + r - 1, ink, 1.0f);
}

// Finds how many decimals write the spacing exactly: 45 gives 0, 2.5 gives 1 and 0.025 gives 3.
// The tolerance absorbs floating-point error and must stay well below the smallest spacing, which
// would otherwise pass for the whole number 0.
int DecimalsOf(double spacing)
{
    for (int decimals = 0; decimals < 8; ++decimals) {
        const double scaled = spacing * std::pow(10.0, decimals);
        if (std::fabs(scaled - std::round(scaled)) < 1e-6)
            return decimals;
    }
    return 8;
}

// "45dN", "0d", "180d", "0.25dW", "52.5dN" ('d' draws the degree sign).
std::string DegreeLabel(double value, int decimals, char positive, char negative, bool antimeridian)
{
    char number[32];
    std::snprintf(number, sizeof number, "%.*f", decimals, std::fabs(value));
    std::string text = number;
    // Zeros are trimmed only after a decimal point, so "0.250" becomes "0.25" and "50.0" becomes
    // "50", while a plain "10" keeps its zero.
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.')
            text.pop_back();
    }
    text += 'd';
    // Half of the last written digit: a smaller value prints as zero, and zero gets no hemisphere
    // letter.
    const double unit = std::pow(10.0, -decimals) / 2.0;
    if (!antimeridian && std::fabs(value) >= unit)
        text += value > 0 ? positive : negative;
    return text;
}

// Filled by position in PaintMap and PaintOverlay, so the order of the fields matters. Opacities
// run from 0 to 1; the ink has none because DrawText paints it opaque.
struct GraticuleStyle {
    Colour line;
    float lineAlpha;
    Colour ink;
    Colour halo;
    float haloAlpha;
};

constexpr double kMaxLatitude = 85.05112877980659; // the edge of the square Web-Mercator world

void DrawGraticule(Canvas& canvas, const TilePlace& place, int32_t zoom, const GraticuleStyle& style)
{
    const double spacing = GraticuleSpacing(zoom);
    const int decimals = DecimalsOf(spacing);
    // Labels hang to the right of their meridian and on either side of their parallel, so look
    // a label's length beyond the tile's left edge and a line of text beyond its top and bottom.
    constexpr int kMarginX = 64;
    // A label with its halo reaches 10 pixels above or below its parallel, which 16 covers.
    // Sideways, a long one such as "179.9999dW" is 53 pixels wide and its halo ends 56 pixels
    // right of the meridian, within 64.
    constexpr int kMarginY = 16;
    const double westmost = place.Longitude(place.left - kMarginX);
    const double eastmost = place.Longitude(place.left + kTileSize);
    const double northmost = std::min(place.Latitude(place.top - kMarginY), kMaxLatitude);
    const double southmost = std::max(place.Latitude(place.top + kTileSize + kMarginY), -kMaxLatitude);
    // Lines are numbered by whole multiples of the spacing counted from 0 degrees, not from the
    // tile. Neighbouring tiles thus agree on every line and label, and each draws its own part of
    // a label that crosses their border. Rounding outwards may add a line beyond the range, which
    // the later checks or Blend drop.
    const long long firstMeridian = static_cast<long long>(std::floor(westmost / spacing));
    const long long lastMeridian = static_cast<long long>(std::ceil(eastmost / spacing));
    const long long firstParallel = static_cast<long long>(std::floor(southmost / spacing));
    const long long lastParallel = static_cast<long long>(std::ceil(northmost / spacing));

    // Floor, not truncation: a line half a pixel left of the tile must land in column -1, where
    // truncation would pull it into column 0.
    const auto columnOf = [&](long long k) { return static_cast<int>(std::floor(place.WorldX(k * spacing) - place.left)); };
    const auto rowOf = [&](long long k) { return static_cast<int>(std::floor(place.WorldY(k * spacing) - place.top)); };
    // Rounding outwards can reach past the map's edge: with a spacing of 45, ceil(85.05 / 45) = 2
    // would stand for the pole, which has no place on this projection.
    const auto parallelInWorld = [&](long long k) { return std::fabs(k * spacing) < kMaxLatitude; };

    for (long long k = firstMeridian; k <= lastMeridian; ++k) {
        const int col = columnOf(k);
        if (col >= 0 && col < kTileSize)
            for (int row = 0; row < kTileSize; ++row)
                canvas.Blend(col, row, style.line, style.lineAlpha);
    }
    for (long long k = firstParallel; k <= lastParallel; ++k) {
        if (!parallelInWorld(k))
            continue;
        const int row = rowOf(k);
        if (row >= 0 && row < kTileSize)
            for (int col = 0; col < kTileSize; ++col)
                canvas.Blend(col, row, style.line, style.lineAlpha);
    }

    // At the crossings: the latitude above the parallel, the longitude below it. Where lines
    // are close, latitudes are written at every other meridian and longitudes at every other
    // parallel, so that the labels do not run into each other.
    const bool dense = spacing / (360.0 / place.worldPixels) < 64.0;
    const auto labelled = [&](long long k) { return !dense || k % 2 == 0; };
    for (long long p = firstParallel; p <= lastParallel; ++p) {
        if (!parallelInWorld(p))
            continue;
        const int row = rowOf(p);
        const std::string latitude = DegreeLabel(p * spacing, decimals, 'N', 'S', false);
        // Covers meridians outside the tile as well, since their labels may reach into it.
        for (long long m = firstMeridian; m <= lastMeridian; ++m) {
            const int col = columnOf(m);
            if (labelled(m))
                DrawText(canvas, col + 3, row - 2 - kGlyphHeight, latitude, style.ink, style.halo, style.haloAlpha);
            if (!labelled(p))
                continue;
            // Meridians left of -180 are those near +180 seen across the date line.
            double longitude = std::remainder(m * spacing, 360.0);
            // Both -180 and +180 can come out here, perhaps with a rounding error. Either is set
            // to 180 and written without a letter, so the two edges of the world read the same.
            const bool antimeridian = std::fabs(std::fabs(longitude) - 180.0) < spacing / 2;
            if (antimeridian)
                longitude = 180.0;
            const std::string label = DegreeLabel(longitude, decimals, 'E', 'W', antimeridian);
            DrawText(canvas, col + 3, row + 3, label, style.ink, style.halo, style.haloAlpha);
        }
    }
}

// Returns an empty string when FreeImage fails to allocate or save; CMapService::TileBytes does
// not cache such a result, and the request is answered with 500. Without alpha, the canvas's
// fourth channel is dropped.
std::string Encode(const Canvas& canvas, bool alpha, FREE_IMAGE_FORMAT format, int flags)
{
    const int bpp = alpha ? 32 : 24;
    FIBITMAP* bitmap = FreeImage_Allocate(kTileSize, kTileSize, bpp, FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK);
    if (!bitmap)
        return {};
    for (int row = 0; row < kTileSize; ++row) {
        BYTE* line = FreeImage_GetScanLine(bitmap, kTileSize - 1 - row);
        for (int col = 0; col < kTileSize; ++col) {
            const uint8_t* p = &canvas.rgba[(static_cast<size_t>(row) * kTileSize + col) * 4];
            BYTE* out = line + col * (bpp / 8);
            // The FI_RGBA constants give each channel's byte offset, which depends on the
            // platform's byte order.
            out[FI_RGBA_RED] = p[0];
            out[FI_RGBA_GREEN] = p[1];
            out[FI_RGBA_BLUE] = p[2];
            if (alpha)
                out[FI_RGBA_ALPHA] = p[3];
        }
    }
    std::string bytes;
    FIMEMORY* memory = FreeImage_OpenMemory();
    if (memory && FreeImage_SaveToMemory(format, bitmap, memory, flags)) {
        BYTE* data = nullptr;
        DWORD size = 0;
        if (FreeImage_AcquireMemory(memory, &data, &size))
            bytes.assign(reinterpret_cast<const char*>(data), size);
    }
    if (memory)
        FreeImage_CloseMemory(memory);
    FreeImage_Unload(bitmap);
    return bytes;
}

std::string PaintSatellite(const TileSamples& samples)
{
    Canvas canvas;
    for (int row = 0; row < kTileSize; ++row)
        for (int col = 0; col < kTileSize; ++col) {
            const WorldSample& s = samples.At(col, row);
            canvas.Set(col, row, {s.red, s.green, s.blue});
        }
    return Encode(canvas, false, FIF_JPEG, 85);
}

// Paper-map colours: the satellite picture tells water from land, forest from desert and ice.
Colour MapColour(const WorldSample& s)
{
    // The same threshold as isWater in PaintMap; if they differed, the coast line would no longer
    // follow the edge of the water colours.
    if (s.water >= 0.5f) {
        constexpr Colour deep{158, 193, 224};
        constexpr Colour shallow{190, 219, 240};
        // The picture's blue sets the depth tint: 70 or less is deep, 150 or more shallow, and 110
        // lies halfway at {174, 206, 232}.
        return Mix(deep, shallow, std::clamp((s.blue - 70.0f) / 80.0f, 0.0f, 1.0f));
    }
    constexpr Colour paper{242, 238, 226};
    constexpr Colour forest{203, 225, 181};
    constexpr Colour sand{244, 230, 196};
    constexpr Colour ice{253, 253, 251};
    // Each weight is a ramp from 0 to 1. Red 150, green 130, blue 90 gives green 0, dry (20 - 4) /
    // 24 = 0.67 and frozen 0, so the paper turns two thirds of the way to sand. The second factor
    // of dry keeps dark ground from counting as desert.
    const float green = std::clamp((s.green - s.red + 8.0f) / 36.0f, 0.0f, 1.0f);
    const float dry = std::clamp((s.red - s.green - 4.0f) / 24.0f, 0.0f, 1.0f) * std::clamp((s.red - 90.0f) / 60.0f, 0.0f, 1.0f);
    const float frozen = std::clamp((std::min({s.red, s.green, s.blue}) - 165.0f) / 50.0f, 0.0f, 1.0f);
    Colour c = Mix(paper, forest, green);
    c = Mix(c, sand, dry);
    // Ice is mixed last so that bright ground turns white whatever the earlier tints were.
    return Mix(c, ice, frozen);
}

std::string PaintMap(const TileSamples& samples, const TilePlace& place, int32_t zoom)
{
    Canvas canvas;
    constexpr Colour coast{96, 138, 178};
    const auto isWater = [&](int col, int row) { return samples.At(col, row).water >= 0.5f; };
    for (int row = 0; row < kTileSize; ++row)
        for (int col = 0; col < kTileSize; ++col) {
            const bool water = isWater(col, row);
            // The shore is drawn on the water's side, where a neighbour is land.
            const bool shore = water && (!isWater(col - 1, row) || !isWater(col + 1, row) || !isWater(col, row - 1) || !isWater(col, row + 1));
            canvas.Set(col, row, shore ? coast : MapColour(samples.At(col, row)));
        }
    DrawGraticule(canvas, place, zoom, {{112, 128, 150}, 0.35f, {72, 82, 98}, {250, 250, 246}, 0.7f});
    return Encode(canvas, false, FIF_PNG, PNG_Z_BEST_SPEED);
}

std::string PaintOverlay(const TilePlace& place, int32_t zoom)
{
    Canvas canvas;
    DrawGraticule(canvas, place, zoom, {{255, 255, 255}, 0.45f, {255, 255, 240}, {0, 0, 0}, 0.6f});
    return Encode(canvas, true, FIF_PNG, PNG_Z_BEST_SPEED);
}

} // namespace

// The table runs from coarse to fine, so the last spacing that passes is the finest one with
// meridians at least 32 pixels apart. At zoom 17 a pixel is 1.40625 degrees: 45 gives exactly 32
// pixels and passes, 30 gives about 21 and does not. The first entry is also the fallback if none
// passes.
double GraticuleSpacing(int32_t zoom)
{
    static constexpr double kSpacings[] = {45, 30, 15, 10, 5, 2.5, 1, 0.5, 0.25, 0.1, 0.05, 0.025, 0.01,
                                           0.005, 0.0025, 0.001, 0.0005, 0.00025, 0.0001, 0.00005};
    const double degreesPerPixel = 360.0 / (static_cast<double>(kTileSize) * TilesPerAxis(zoom));
    double chosen = kSpacings[0];
    for (double spacing : kSpacings)
        if (spacing / degreesPerPixel >= 32.0)
            chosen = spacing;
    return chosen;
}

std::string PaintTile(const CWorldPicture& world, const TileKey& key)
{
    const TilePlace place(key);
    switch (key.type) {
    case Satellite:
        return PaintSatellite(TileSamples(world, place));
    case Hybrid:
        return PaintOverlay(place, key.zoom);
    // Map, and any type value other than the two above, is drawn as a street map.
    default:
        return PaintMap(TileSamples(world, place), place, key.zoom);
    }
}
