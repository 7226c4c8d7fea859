// The tile resolver on real PNG and JPEG files in a temporary cache tree and real packs.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bomb_pictures.h"
#include "support/mbtiles_fixtures.h"
#include "support/pack_builder.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "support/tile_fixtures.h"
#include "archive/pmtiles_export.h"
#include "store/tile_store.h"
#include "tiles/source_entry.h"

namespace {

using PixelFn = std::function<Pixel(int, int)>;

// Left half opaque red, right half fully transparent green.
std::string HalfOverlayPng()
{
    // The fill values run blue, green, red, alpha, so the whole bitmap starts as opaque red and
    // the loop rewrites only the right half. The rows are all alike, so FreeImage's bottom-up row
    // order makes no difference here.
    Picture bitmap(MakeBitmap(256, 256, 32, 0, 0, 255, 255));
    for (int line = 0; line < 256; ++line) {
        // At four bytes a pixel, column 128 starts 512 bytes into the row.
        BYTE* p = FreeImage_GetScanLine(bitmap.get(), line) + 128 * 4;
        for (int x = 128; x < 256; ++x, p += 4) {
            p[FI_RGBA_BLUE] = 0;
            p[FI_RGBA_GREEN] = 255;
            p[FI_RGBA_RED] = 0;
            p[FI_RGBA_ALPHA] = 0;
        }
    }
    return EncodeBitmap(bitmap.get(), FIF_PNG);
}

// What the overlay shows at 24 bits: the alpha is dropped but the colours are kept, so the
// transparent half comes out as full green. Where a satellite picture lies beneath, tests use this
// for x below 128 only.
Pixel HalfOverlayColour(int x)
{
    return x < 128 ? Pixel{0, 0, 255, 255} : Pixel{0, 255, 0, 255};
}

// A black and white checkerboard of 8-pixel squares at one bit per pixel.
std::string OneBitPng()
{
    Picture bitmap(FreeImage_Allocate(256, 256, 1, 0, 0, 0));
    RGBQUAD* palette = FreeImage_GetPalette(bitmap.get());
    palette[0] = {0, 0, 0, 0};
    palette[1] = {255, 255, 255, 0};
    for (unsigned y = 0; y < 256; ++y)
        for (unsigned x = 0; x < 256; ++x) {
            // Square (0, 0) gets index 0, black; its neighbour from x = 8 gets index 1, white.
            // FreeImage counts y from the bottom row.
            BYTE index = ((x / 8 + y / 8) & 1) ? 1 : 0;
            FreeImage_SetPixelIndex(bitmap.get(), x, y, &index);
        }
    return EncodeBitmap(bitmap.get(), FIF_PNG);
}

Pixel OneBitColour(int x, int y)
{
    // Expected pixels count rows from the top while OneBitPng drew them from the bottom, hence 255
    // - y. The top left pixel (0, 0) gives 0 + 31, which is odd, so it is white; the bottom left
    // one gives 0 + 0 and is black.
    const int v = ((x / 8 + (255 - y) / 8) & 1) ? 255 : 0;
    return Pixel{v, v, v, 255};
}

// The PNG of a tile made for screens of twice the density whose reduction is the picture png
// decodes to, at its depth, palette and transparency.
std::string DoubledPng(const std::string& png)
{
    // Starting from an encoded normal tile lets the expected pixels of that tile serve for the
    // doubled one as well.
    Picture picture(DecodeBytes(png, FIF_PNG));
    Picture doubled(DoubledBitmap(picture.get()));
    return EncodeBitmap(doubled.get(), FIF_PNG);
}

// 16-bit greyscale: decodes, but converts neither to 24 nor to 32 bits.
std::string Grey16Png()
{
    Picture bitmap(FreeImage_AllocateT(FIT_UINT16, 256, 256, 16));
    return EncodeBitmap(bitmap.get(), FIF_PNG);
}

std::string PalettePng()
{
    Picture pattern(MakePatternBitmap(256, 256, 24));
    // Quantizing changes colours, so tests compare with what these bytes decode to, not with the
    // pattern they were made from.
    Picture quantized(FreeImage_ColorQuantize(pattern.get(), FIQ_WUQUANT));
    return EncodeBitmap(quantized.get(), FIF_PNG);
}

std::string SizedPng(int width, int height)
{
    Picture bitmap(MakeBitmap(width, height, 24, 1, 2, 3));
    return EncodeBitmap(bitmap.get(), FIF_PNG);
}

// A picture of a tile's size in a format no tile comes in.
std::string BmpTile()
{
    // Size and depth are those of a good tile, so nothing but the format can be the reason it is
    // refused.
    Picture bitmap(MakeBitmap(256, 256, 24, 1, 2, 3));
    return EncodeBitmap(bitmap.get(), FIF_BMP);
}

// The pixels those bytes decode to, at 24 bits.
PixelFn DecodedPixels(const std::string& bytes, FREE_IMAGE_FORMAT format)
{
    // Expected pixels come from decoding the stored bytes, because a JPEG does not give back
    // exactly the colours it was made from. The conversion makes a new bitmap, so the decoded one
    // may go when this returns.
    Picture decoded(DecodeBytes(bytes, format));
    return PixelsOf(FreeImage_ConvertTo24Bits(decoded.get()));
}

// Fixture with a temporary folder and one store. Tests that run a table of cases make a folder and
// a store for each case instead, so that files, packs and queued keys of one case cannot answer
// for the next.
class Resolver : public ::testing::Test {
protected:
    // ResolveTile hands back a raw bitmap that the caller must free; the Picture takes it over.
    // With request false the tests expect an enlarged parent without the tint.
    Picture Resolve(TileKey key, bool request = true) { return Picture(store.ResolveTile(key, request)); }

    // Declared before the store, so the folder is there before the store is made and goes after
    // it.
    TempFolder folder;
    CTileStore store;
};

// Each case stores a tile in one way, resolves it with requests allowed, and expects the exact
// picture and an empty queue: a tile that can be shown from storage is not asked for.
TEST_F(Resolver, DeliversStoredTilesAt24Bits)
{
    const TileKey key{1, 2, 14, Map};
    const std::string pattern = PatternPng();
    const TileKey sat{1, 2, 14, Satellite}, overlay{1, 2, 14, Hybrid};
    const std::string jpeg = PatternJpeg();
    Picture largeSolid(MakeBitmap(512, 512, 24, 30, 60, 90));
    const std::string largeJpeg = EncodeBitmap(largeSolid.get(), FIF_JPEG, JPEG_QUALITYSUPERB);
    // The solid colour 30, 60, 90 may shift a little in the JPEG, so the expected colour is read
    // back from the decoded picture.
    Picture largeJpegDecoded(DecodeBytes(largeJpeg, FIF_JPEG));
    const Pixel largeJpegColour = PixelAt(largeJpegDecoded.get(), 0, 0); // one colour throughout
    // An archive holding what the tree held, the tree then emptied.
    const auto archived = [](const TileKey& at, const std::string& bytes) {
        // The key and the bytes are captured by copy: the setup runs later, in the loop over the
        // cases, when the references passed to archived may no longer be valid.
        return [at, bytes](CTileStore& s) {
            PutTile(at, bytes);
            {
                // A separate store does the export and is gone before the tile is deleted, so the
                // store under test has only the archive to go by.
                CTileStore writer;
                ASSERT_TRUE(ExportPmtiles(writer, at.type, "tiles.pmtiles"));
            }
            // The tree is looked at before the packs, so with this file left in place the case
            // would pass without the archive being read at all.
            ASSERT_EQ(std::remove(TilePath(at).c_str()), 0);
            s.LoadPacks();
        };
    };
    // The setup is given the store because pack cases must call LoadPacks on it. The key asked for
    // can differ from the one stored, as in the wrapped column case, where -1 finds the file of
    // column 3.
    struct Case {
        const char* name;
        std::function<void(CTileStore&)> setup;
        TileKey key;
        PixelFn expected;
    };
    // The setups refer to this test's locals by reference, so the table must not outlive them.
    const std::vector<Case> cases = {
        {"24-bit PNG in the tree", [&](CTileStore&) { PutTile(key, pattern); }, key, DecodedPixels(pattern, FIF_PNG)},
        {"32-bit PNG keeps the colours under its transparency",
         [&](CTileStore&) { PutTile(key, HalfOverlayPng()); }, key, [](int x, int) { return HalfOverlayColour(x); }},
        {"1-bit PNG", [&](CTileStore&) { PutTile(key, OneBitPng()); }, key, OneBitColour},
        {"palettised PNG", [&](CTileStore&) { PutTile(key, PalettePng()); }, key, DecodedPixels(PalettePng(), FIF_PNG)},
        {"satellite JPEG", [&](CTileStore&) { PutTile({1, 2, 14, Satellite}, PatternJpeg()); },
         {1, 2, 14, Satellite}, DecodedPixels(PatternJpeg(), FIF_JPEG)},
        {"wrapped column names the file", [&](CTileStore&) { PutTile({3, 0, 15, Map}, pattern); }, {-1, 0, 15, Map},
         DecodedPixels(pattern, FIF_PNG)},
        {"tile and marker both stored: the tile",
         [&](CTileStore&) {
             // The tile and the marker that says it is missing contradict each other; the colour
             // 9, 8, 7 shows that the tile wins.
             PutTile(key, SolidPng(9, 8, 7));
             PutMarker(key);
         },
         key, Solid(9, 8, 7)},
        {"pack data entry",
         [&](CTileStore& s) {
             // The store exists before the pack does, so the file has to be written first and then
             // taken up with LoadPacks.
             PackBuilder().Data(key, pattern).Write("one.tsp");
             s.LoadPacks();
         },
         key, DecodedPixels(pattern, FIF_PNG)},
        {"uniform pack entry with alpha",
         [&](CTileStore& s) {
             // The alpha of 128 must not dim or blend the colour: 10, 20, 30 is expected
             // unchanged.
             PackBuilder().Uniform(key, 10, 20, 30, 128).Write("one.tsp");
             s.LoadPacks();
         },
         key, Solid(10, 20, 30)},
        {"the tree before the packs",
         [&](CTileStore& s) {
             // The two holders have different colours, so the picture tells which one answered.
             PutTile(key, SolidPng(40, 50, 60));
             PackBuilder().Uniform(key, 10, 20, 30, 255).Write("one.tsp");
             s.LoadPacks();
         },
         key, Solid(40, 50, 60)},
        {"damaged file: the pack",
         [&](CTileStore& s) {
             // The bytes begin with the real PNG signature, so the file looks like a PNG and fails
             // only when it is decoded. A failure in the tree must lead on to the packs, not end
             // the search.
             PutTile(key, "\x89PNG\r\n\x1a\n damaged");
             PackBuilder().Data(key, pattern).Write("one.tsp");
             s.LoadPacks();
         },
         key, DecodedPixels(pattern, FIF_PNG)},
        {"file of 255 x 256: the pack",
         [&](CTileStore& s) {
             // One column short of a tile: it decodes well, but its size rules it out.
             PutTile(key, SizedPng(255, 256));
             PackBuilder().Uniform(key, 10, 20, 30, 255).Write("one.tsp");
             s.LoadPacks();
         },
         key, Solid(10, 20, 30)},
        {"packs that fail pass on to the next",
         [&](CTileStore& s) {
             // Three packs fail for three different reasons: bytes that do not decode, a size no
             // tile has, and a format no tile comes in. Only d.tsp can give the pattern.
             PackBuilder().Data(key, "damaged").Write("a.tsp");
             PackBuilder().Data(key, SizedPng(1024, 1024)).Write("b.tsp");
             PackBuilder().Data(key, BmpTile()).Write("c.tsp");
             PackBuilder().Data(key, pattern).Write("d.tsp");
             s.LoadPacks();
         },
         key, DecodedPixels(pattern, FIF_PNG)},
        // Whatever holds a tile and whatever layer it is in, its bytes say how it decodes; a tile
        // made for screens of twice the density is shown reduced to the normal size.
        {"JPEG bytes in a map tile file", [&](CTileStore&) { PutTile(key, jpeg); }, key, DecodedPixels(jpeg, FIF_JPEG)},
        {"PNG bytes in a satellite tile file", [&](CTileStore&) { PutTile(sat, pattern); }, sat,
         DecodedPixels(pattern, FIF_PNG)},
        {"JPEG bytes in a map pack entry",
         [&](CTileStore& s) {
             PackBuilder().Data(key, jpeg).Write("one.tsp");
             s.LoadPacks();
         },
         key, DecodedPixels(jpeg, FIF_JPEG)},
        {"JPEG bytes in an MBTiles file that says PNG",
         [&](CTileStore& s) {
             // MBTiles counts usual zooms, and rows from the bottom. The program's zoom 14 is 17 -
             // 14 = 3, which has 8 rows, so row 2 from the top is 7 - 2 = 5; the column stays 1.
             WritePlainMbtiles("png.mbtiles", {{"format", "png"}}, {{3, 1, 5, jpeg}});
             s.LoadPacks();
         },
         key, DecodedPixels(jpeg, FIF_JPEG)},
        {"PNG bytes in a PMTiles archive of JPEG tiles", archived(sat, pattern), sat, DecodedPixels(pattern, FIF_PNG)},
        {"512-pixel PNG in the tree", [&](CTileStore&) { PutTile(key, DoubledPng(pattern)); }, key,
         DecodedPixels(pattern, FIF_PNG)},
        {"512-pixel palettised PNG in a pack",
         [&](CTileStore& s) {
             PackBuilder().Data(key, DoubledPng(PalettePng())).Write("one.tsp");
             s.LoadPacks();
         },
         key, DecodedPixels(PalettePng(), FIF_PNG)},
        {"512-pixel one-bit PNG in an MBTiles file",
         [&](CTileStore& s) {
             WritePlainMbtiles("large.mbtiles", {{"format", "png"}}, {{3, 1, 5, DoubledPng(OneBitPng())}});
             s.LoadPacks();
         },
         key, OneBitColour},
        {"512-pixel JPEG in a PMTiles archive", archived(sat, largeJpeg), sat,
         Solid(largeJpegColour.blue, largeJpegColour.green, largeJpegColour.red)},
        {"512-pixel overlay over a 256-pixel satellite tile",
         [&](CTileStore&) {
             // The overlay has twice the satellite's side, so the two match pixel for pixel only
             // after the overlay is reduced. The split between red and satellite must then fall at
             // column 128.
             PutTile(overlay, DoubledPng(HalfOverlayPng()));
             PutTile(sat, SolidPng(10, 20, 30));
         },
         overlay, [](int x, int) { return x < 128 ? HalfOverlayColour(x) : Pixel{10, 20, 30, 255}; }},
        {"512-pixel one-bit overlay is fully transparent",
         [&](CTileStore&) {
             PutTile(overlay, DoubledPng(OneBitPng()));
             PutTile(sat, SolidPng(10, 20, 30));
         },
         overlay, Solid(10, 20, 30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the store and anew for each case; otherwise a tile file of an earlier case,
        // found first in the tree, would hide what this case tests.
        TempFolder scratch;
        CTileStore fresh;
        c.setup(fresh);
        Picture picture(fresh.ResolveTile(c.key, true));
        EXPECT_TRUE(ShowsPicture(picture.get(), c.expected));
        EXPECT_TRUE(fresh.downloadQueue.IsEmpty());
    }
}

TEST_F(Resolver, OnAScreenOfRatioTwoEveryPictureHasTheLargeTilesSide)
{
    std::vector<TileSource> sources;
    std::vector<std::string> problems;
    AddSources("s.ini", {{"g", {{"map", "http://h/{z}/{x}/{y}{r}.png"}}}}, sources, problems);
    ASSERT_EQ(sources.size(), 1u);
    // The tiles below are written under the layout of this source, the one the store is given, so
    // that the store looks where they lie.
    const TileSource shown = ForScreen(sources[0], 2.0);
    // With downloading off, the two missing tiles come back untinted and can be compared with the
    // parent's own pixels.
    store.downloadTiles = 0;
    store.UseSource(shown);
    Picture large(MakePatternBitmap(512, 512, 24));
    WriteBytes(TilePath({1, 1, 15, Map}, shown.layout), EncodeBitmap(large.get(), FIF_PNG));
    WriteBytes(TilePath({2, 1, 15, Map}, shown.layout), SolidPng(10, 20, 30));
    // Here want takes coordinates of the 512-pixel result. Both missing tiles have the parent (1,
    // 1, 15): (2, 2) is its top left quarter, so pixel 511 comes from 511 / 2 = 255; (3, 3) is its
    // bottom right quarter, so pixel 0 comes from 256 and pixel 511 from 511.
    struct Case {
        const char* what;
        TileKey key;
        std::function<Pixel(int, int)> want;
    } cases[] = {
        {"a large tile, whole", {1, 1, 15, Map}, [&](int x, int y) { return PixelAt(large.get(), x, y); }},
        {"a normal tile, each pixel a square of four", {2, 1, 15, Map}, Solid(10, 20, 30)},
        {"a missing tile, the large parent's quarter doubled", {2, 2, 14, Map},
         [&](int x, int y) { return PixelAt(large.get(), x / 2, y / 2); }},
        {"a missing tile, the other quarter", {3, 3, 14, Map},
         [&](int x, int y) { return PixelAt(large.get(), 256 + x / 2, 256 + y / 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Picture picture = Resolve(c.key, false);
        ASSERT_TRUE(picture);
        // These stop the case on failure, because the loop below reads 512 x 512 pixels and would
        // run past the end of a smaller picture.
        ASSERT_EQ(FreeImage_GetWidth(picture.get()), 512u);
        ASSERT_EQ(FreeImage_GetHeight(picture.get()), 512u);
        ASSERT_EQ(FreeImage_GetBPP(picture.get()), 24u);
        // Differences are counted and checked once; a check for each of the 262144 pixels would
        // flood the output when a case fails.
        int differing = 0;
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x)
                differing += !(PixelAt(picture.get(), x, y) == c.want(x, y));
        EXPECT_EQ(differing, 0);
    }
}

TEST_F(Resolver, TintsTheEnlargedParentOfATileJustAskedFor)
{
    // In blue, green, red order. One colour throughout, so this test looks at the tint alone and
    // not at which quarter is enlarged.
    PutTile({0, 0, 15, Map}, SolidPng(200, 100, 255));
    Picture picture = Resolve({1, 1, 14, Map});
    // The tint leaves blue at 200, takes green from 100 to 90 and red from 255 to 204.
    EXPECT_TRUE(ShowsPicture(picture.get(), Solid(200, 90, 204)));
    // Just the tile itself is queued; the parent that stands in for it is not asked for.
    EXPECT_EQ(DrainQueue(store.downloadQueue), (std::vector<TileKey>{{1, 1, 14, Map}}));
}

TEST_F(Resolver, EnlargesTheCoveredQuarterByPixelDoubling)
{
    const std::string pattern = PatternPng();
    PutTile({0, 0, 15, Map}, pattern);
    const PixelFn parent = DecodedPixels(pattern, FIF_PNG);
    // The first round resolves without a request and expects the parent's plain colours, the
    // second with one and expects them tinted.
    for (int request = 0; request < 2; ++request)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) {
                SCOPED_TRACE(testing::Message() << "quarter " << i << ", " << j << ", request " << request);
                Picture picture = Resolve({i, j, 14, Map}, request != 0);
                EXPECT_TRUE(ShowsPicture(picture.get(), [&](int x, int y) {
                    // Each parent pixel fills a square of 2 x 2. For quarter (1, 0), pixel (5, 0)
                    // comes from (128 + 2, 0) = (130, 0) of the parent.
                    const Pixel p = parent(i * 128 + x / 2, j * 128 + y / 2);
                    return request ? TintedPixel(p) : p;
                }));
            }
}

TEST_F(Resolver, GrandparentSixteenthCoversFourByFourBlocksTintedOnce)
{
    const std::string pattern = PatternPng();
    // Nothing is stored at zoom 15, so the search has to climb two levels.
    PutTile({0, 0, 16, Map}, pattern);
    const PixelFn grandparent = DecodedPixels(pattern, FIF_PNG);
    for (int download = 0; download < 2; ++download) {
        SCOPED_TRACE(testing::Message() << "downloading " << download);
        store.downloadTiles = download;
        // (3, 2, 14) is the right-top quarter of (1, 1, 15), the right-bottom quarter of (0, 0, 16).
        Picture picture = Resolve({3, 2, 14, Map});
        EXPECT_TRUE(ShowsPicture(picture.get(), [&](int x, int y) {
            // At two levels up a tile covers 256 / 4 = 64 pixels a side. Column 3 starts at 3 * 64
            // = 192 and row 2 at 2 * 64 = 128. The tint is expected once, not once a level: green
            // 100 would be 90 after one pass but 81 after two.
            const Pixel p = grandparent(192 + x / 4, 128 + y / 4);
            return download ? TintedPixel(p) : p;
        }));
        // With downloading off the same picture is expected, but without the tint and with nothing
        // queued.
        const std::vector<TileKey> asked = {{3, 2, 14, Map}};
        EXPECT_EQ(DrainQueue(store.downloadQueue), download ? asked : std::vector<TileKey>());
    }
}

TEST_F(Resolver, AsksOnlyForCoveredTilesNotKnownMissingNorWaitingForARetry)
{
    // (-1, 1, 14) wraps to column 7; its parent (3, 0, 15) is cached as one colour.
    const TileKey key{-1, 1, 14, Map};
    // Zoom 14 has 2^(17 - 14) = 8 columns, so -1 becomes 7. Files, markers, pack entries and the
    // retry set go by this wrapped key, while the queue keeps the key as it was asked for.
    const TileKey wrapped{7, 1, 14, Map};
    struct Case {
        const char* name;
        std::function<void(CTileStore&)> setup;
        TileKey key;
        // Goes together with queued: the picture is tinted in just those cases whose queue ends up
        // holding the key.
        bool tinted;
        std::vector<TileKey> queued;
    };
    const std::vector<Case> cases = {
        {"asked for under the unwrapped column", [](CTileStore&) {}, key, true, {key}},
        {"downloading off", [](CTileStore& s) { s.downloadTiles = 0; }, key, false, {}},
        {"missing marker in the tree", [&](CTileStore&) { PutMarker(wrapped); }, key, false, {}},
        {"marker under the unwrapped column is not looked at", [&](CTileStore&) { PutMarker(key); }, key, true, {key}},
        {"missing marker in a pack",
         [&](CTileStore& s) {
             // A marker in a pack must hold back the request just as one in the tree does.
             PackBuilder().Missing(wrapped).Write("m.tsp");
             s.LoadPacks();
         },
         key, false, {}},
        {"retry set holds the wrapped column", [&](CTileStore& s) { s.retrySet.Insert(wrapped); }, key, false, {}},
        {"retry set holds only the unwrapped column", [&](CTileStore& s) { s.retrySet.Insert(key); }, key, true,
         {key}},
        {"already queued: one copy, tinted",
         [&](CTileStore& s) {
             // The second key makes a change to the rest of the queue show as well: an extra copy
             // of the first key or a lost neighbour would both alter the drained list.
             s.downloadQueue.Push(key);
             s.downloadQueue.Push({0, 0, 14, Map});
         },
         key, true, {key, {0, 0, 14, Map}}},
        {"damaged tile file", [&](CTileStore&) { PutTile(wrapped, "\x89PNG\r\n\x1a\n damaged"); }, key, true, {key}},
        {"empty tile file", [&](CTileStore&) { PutTile(wrapped, ""); }, key, true, {key}},
        {"BMP bytes in a map tile file", [&](CTileStore&) { PutTile(wrapped, BmpTile()); }, key, true, {key}},
        {"tile file of 255 x 256", [&](CTileStore&) { PutTile(wrapped, SizedPng(255, 256)); }, key, true, {key}},
        {"tile file of 512 x 256", [&](CTileStore&) { PutTile(wrapped, SizedPng(512, 256)); }, key, true, {key}},
        {"pack tile of 1024 x 1024",
         [&](CTileStore& s) {
             PackBuilder().Data(wrapped, SizedPng(1024, 1024)).Write("big.tsp");
             s.LoadPacks();
         },
         key, true, {key}},
        // Row 0 at zoom 6 lies outside every rectangle; its parent at zoom 7 is covered.
        {"outside the coverage, though stored in the tree and a pack",
         [&](CTileStore& s) {
             // Both holders have the colour 1, 2, 3, which must not appear. The parent's plain
             // 200, 100, 255 is expected, so coverage is decided before storage is looked at.
             PutTile({0, 0, 6, Map}, SolidPng(1, 2, 3));
             PackBuilder().Uniform({0, 0, 6, Map}, 1, 2, 3, 255).Write("u.tsp");
             s.LoadPacks();
         },
         {0, 0, 6, Map}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder scratch;
        CTileStore fresh;
        // The parent is stored under the wrapped column: (-1, 1, 14) becomes (7, 1, 14), whose
        // parent is (3, 0, 15). It is there in every case, so each has a picture to show, and the
        // tint tells whether the tile was asked for.
        PutTile(ParentKey({WrapX(c.key.x, c.key.zoom), c.key.y, c.key.zoom, Map}), SolidPng(200, 100, 255));
        c.setup(fresh);
        Picture picture(fresh.ResolveTile(c.key, true));
        EXPECT_TRUE(ShowsPicture(picture.get(), c.tinted ? Solid(200, 90, 204) : Solid(200, 100, 255)));
        EXPECT_EQ(DrainQueue(fresh.downloadQueue), c.queued);
    }
}

TEST_F(Resolver, GivesNoneWhenNothingUsableIsStored)
{
    struct Case {
        const char* name;
        // These cases write to the tree alone, so the setup needs no store to load packs into.
        std::function<void()> setup;
        TileKey key;
        std::vector<TileKey> queued;
    };
    // A file that decodes but does not convert counts as stored: there is no picture, yet nothing
    // is queued. When it is the parent that does not convert, the tile itself is still asked for.
    // The row above the world has a tile at zoom 17 to fall back on, so its empty result comes
    // from the row being refused, not from an empty cache.
    const std::vector<Case> cases = {
        {"map tile at zoom 17, nothing stored", [] {}, {0, 0, 17, Map}, {{0, 0, 17, Map}}},
        {"satellite tile at zoom 10, nothing stored: only the tile is asked for", [] {}, {5, 6, 10, Satellite},
         {{5, 6, 10, Satellite}}},
        {"row above the world", [] { PutTile({0, 0, 17, Map}, SolidPng(1, 2, 3)); }, {0, -1, 14, Map}, {}},
        {"zoom outside the pyramid", [] {}, {0, 0, 18, Map}, {}},
        {"tile that does not convert to 24 bits", [] { PutTile({1, 1, 14, Map}, Grey16Png()); }, {1, 1, 14, Map}, {}},
        {"parent that does not convert to 24 bits", [] { PutTile({0, 0, 15, Map}, Grey16Png()); }, {1, 1, 14, Map},
         {{1, 1, 14, Map}}},
        {"hybrid overlay that does not convert to 32 bits",
         [] {
             // The overlay decodes, so it is not treated as missing, and the satellite stored
             // beside it is not shown in its place. An overlay that does not decode is handled
             // differently: there the satellite is shown alone.
             PutTile({1, 1, 14, Hybrid}, Grey16Png());
             PutTile({1, 1, 14, Satellite}, SolidJpeg(1, 2, 3));
         },
         {1, 1, 14, Hybrid}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder scratch;
        CTileStore fresh;
        c.setup();
        Picture picture(fresh.ResolveTile(c.key, true));
        EXPECT_EQ(picture.get(), nullptr);
        EXPECT_EQ(DrainQueue(fresh.downloadQueue), c.queued);
    }
}

TEST_F(Resolver, ComposesHybridPictures)
{
    const TileKey overlay{1, 0, 14, Hybrid};
    const TileKey sat{1, 0, 14, Satellite};
    const std::string satJpeg = SolidJpeg(200, 50, 20);
    const PixelFn satPixels = DecodedPixels(satJpeg, FIF_JPEG);
    // The temporary Picture lives until the end of this full expression, so the bitmap is still
    // valid while it is encoded.
    const std::string parentOverlay = EncodeBitmap(Picture(MakePatternBitmap(256, 256, 32)).get(), FIF_PNG);
    const PixelFn parentPixels = DecodedPixels(parentOverlay, FIF_PNG);
    // Tile (1, 0, 14) is the top right quarter of (0, 0, 15), so columns start at 128 and rows at
    // 0.
    const PixelFn enlargedParentTinted = [&](int x, int y) { return TintedPixel(parentPixels(128 + x / 2, y / 2)); };

    struct Case {
        const char* name;
        std::function<void()> setup;
        TileKey key;
        PixelFn expected; // empty: no picture
        std::vector<TileKey> queued;
    };
    // The queued lists name the layers not stored for the tile itself: a hybrid picture made from
    // one layer still asks for the other. Keys are compared in order, with the satellite's first
    // when both are missing.
    const std::vector<Case> cases = {
        {"overlay and satellite cached",
         [&] {
             PutTile(overlay, HalfOverlayPng());
             PutTile(sat, satJpeg);
         },
         overlay, [&](int x, int y) { return x < 128 ? HalfOverlayColour(x) : satPixels(x, y); }, {}},
        {"overlay only: its own colours at 24 bits", [&] { PutTile(overlay, HalfOverlayPng()); }, overlay,
         [](int x, int) { return HalfOverlayColour(x); }, {sat}},
        {"satellite only", [&] { PutTile(sat, satJpeg); }, overlay, satPixels, {overlay}},
        {"neither: the satellite key first", [] {}, overlay, {}, {sat, overlay}},
        {"one-bit overlay is fully transparent",
         [&] {
             // Neither the black nor the white squares may show; the satellite is expected over
             // the whole tile.
             PutTile(overlay, OneBitPng());
             PutTile(sat, satJpeg);
         },
         overlay, satPixels, {}},
        {"overlay missing here, parent hybrid covers the cached satellite",
         [&] {
             // The tile's own satellite is black so that it would be noticed. The parent's
             // picture, enlarged and tinted, takes precedence over it, and the satellite is not
             // queued because it is stored.
             PutTile({0, 0, 15, Hybrid}, parentOverlay);
             PutTile({0, 0, 15, Satellite}, satJpeg);
             PutTile(sat, SolidJpeg(0, 0, 0));
         },
         overlay, enlargedParentTinted, {overlay}},
        {"overlay and satellite missing here, parent overlay alone", [&] { PutTile({0, 0, 15, Hybrid}, parentOverlay); },
         overlay, enlargedParentTinted, {sat, overlay}},
        {"zoom 17 without an overlay: the satellite alone", [&] { PutTile({0, 0, 17, Satellite}, satJpeg); },
         {0, 0, 17, Hybrid}, satPixels, {{0, 0, 17, Hybrid}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder scratch;
        CTileStore fresh;
        c.setup();
        Picture picture(fresh.ResolveTile(c.key, true));
        // An empty function tests as false, which is how a case says that no picture must come
        // back.
        if (c.expected)
            EXPECT_TRUE(ShowsPicture(picture.get(), c.expected));
        else
            EXPECT_EQ(picture.get(), nullptr);
        EXPECT_EQ(DrainQueue(fresh.downloadQueue), c.queued);
    }
}

// A few bytes that claim a huge picture are refused from their header, as if they had not
// decoded, before any memory is spent on the claimed pixels; a PNG whose image data inflates
// far past its rows is refused once it passes them.
TEST_F(Resolver, RefusesHugeClaimsBeforeDecodingPixels)
{
    // Zoom 17 is the top of the pyramid, so there is no parent to enlarge and a refused tile
    // leaves no picture at all.
    const TileKey sat{0, 0, 17, Satellite};
    const TileKey map{0, 0, 17, Map};
    const TileKey overlay{0, 0, 17, Hybrid};
    // At 24 bits this claim is 16000 * 16000 * 3 = 768,000,000 bytes, about 732 MB, far beyond the
    // growth allowed below.
    const std::string jpegBomb = JpegClaiming(16000, 16000);
    const std::string pngBomb = PngClaiming(20000, 20000, false, 1);
    // Makes sure the files themselves are tiny, so reading them cannot account for any large
    // growth in memory.
    ASSERT_LT(jpegBomb.size(), 1000u);
    ASSERT_LT(pngBomb.size(), 1000u);
    // Whole rows of a true picture, then 256 MB more of image data, from 1.7 MB.
    const std::string inflating = PngInflatingTo(256 << 20);
    ASSERT_LT(inflating.size(), 2u << 20);
    const std::string satJpeg = SolidJpeg(200, 50, 20);
    struct Case {
        const char* name;
        std::function<void(CTileStore&)> setup;
        TileKey key;
        PixelFn expected; // empty: no picture
        // A refused tile counts as not stored, so it is asked for again like a damaged one.
        std::vector<TileKey> queued;
    };
    const std::vector<Case> cases = {
        {"JPEG file", [&](CTileStore&) { PutTile(sat, jpegBomb); }, sat, {}, {sat}},
        {"PNG file", [&](CTileStore&) { PutTile(map, pngBomb); }, map, {}, {map}},
        // Huge in one dimension only, the other a tile's.
        {"PNG file of a tile's width", [&](CTileStore&) { PutTile(map, PngClaiming(256, 200000, false, 1)); }, map, {}, {map}},
        {"PNG file of a tile's height", [&](CTileStore&) { PutTile(map, PngClaiming(200000, 256, false, 1)); }, map, {}, {map}},
        {"JPEG file of a tile's width", [&](CTileStore&) { PutTile(sat, JpegClaiming(256, 65000)); }, sat, {}, {sat}},
        {"JPEG file of a tile's height", [&](CTileStore&) { PutTile(sat, JpegClaiming(65000, 256)); }, sat, {}, {sat}},
        {"PNG pack entry",
         [&](CTileStore& s) {
             PackBuilder().Data(map, pngBomb).Write("bomb.tsp");
             s.LoadPacks();
         },
         map, {}, {map}},
        {"inflating PNG file", [&](CTileStore&) { PutTile(map, inflating); }, map, {}, {map}},
        // Its picture's need is four times a normal tile's, and the data far beyond that.
        {"inflating PNG file of 512 x 512", [&](CTileStore&) { PutTile(map, PngInflatingTo(256 << 20, 512)); }, map,
         {}, {map}},
        {"inflating PNG pack entry",
         [&](CTileStore& s) {
             PackBuilder().Data(map, inflating).Write("bomb.tsp");
             s.LoadPacks();
         },
         map, {}, {map}},
        {"inflating PNG in an MBTiles file",
         [&](CTileStore& s) {
             // The single tile of usual zoom 0 is the program's (0, 0, 17); with one row, counting
             // from the bottom changes nothing.
             WritePlainMbtiles("bomb.mbtiles", {}, {{0, 0, 0, inflating}});
             s.LoadPacks();
         },
         map, {}, {map}},
        {"JPEG pack entry",
         [&](CTileStore& s) {
             PackBuilder().Data(sat, jpegBomb).Write("bomb.tsp");
             s.LoadPacks();
         },
         sat, {}, {sat}},
        {"hybrid overlay: the satellite alone",
         [&](CTileStore&) {
             // One refused layer must not spoil the other: the satellite is shown as it is, and
             // the overlay alone is asked for again.
             PutTile(overlay, pngBomb);
             PutTile(sat, satJpeg);
         },
         overlay, DecodedPixels(satJpeg, FIF_JPEG), {overlay}},
        {"hybrid satellite: the overlay alone",
         [&](CTileStore&) {
             // The other way round: without a usable satellite the overlay shows its own colours,
             // including the green under its transparent half.
             PutTile(overlay, HalfOverlayPng());
             PutTile(sat, jpegBomb);
         },
         overlay, [](int x, int) { return HalfOverlayColour(x); }, {sat}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder scratch;
        CTileStore fresh;
        // Run before the measurement, so building and writing the large files is not charged to
        // the resolver.
        c.setup(fresh);
        // Declared outside the measured call so that the picture can still be checked after it.
        Picture picture;
        const auto growth = PeakMemoryGrowth([&] { picture.reset(fresh.ResolveTile(c.key, true)); });
        if (c.expected)
            EXPECT_TRUE(ShowsPicture(picture.get(), c.expected));
        else
            EXPECT_EQ(picture.get(), nullptr);
        EXPECT_EQ(DrainQueue(fresh.downloadQueue), c.queued);
        // The claims are of 730 MB and more; a tile and its decoder need well under one.
        if (growth) {
            // The limit is 32 MB, an eighth of the 256 MB the inflating files hold, so a decoder
            // that inflated all of that data into memory would go over it.
            EXPECT_LT(*growth, 32 << 20);
        }
    }
}

} // namespace
