#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "pack/entry_check.h"
#include "pack/tile_pack.h"
#include "platform/filesystem.h"
#include "support/pack_builder.h"
#include "support/pictures.h"
#include "support/temp_folder.h"

namespace {

struct Unloader {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Bitmap = std::unique_ptr<FIBITMAP, Unloader>;

// A small pack of every entry kind, used by several tests.
PackBuilder MixedPack()
{
    PackBuilder builder;
    builder.Data({1, 2, 14, Map}, PatternPng())
        .Data({3, 2, 14, Satellite}, SolidJpeg(40, 120, 200))
        .Data({0, 0, -2, Hybrid}, SolidPng(10, 20, 30, 0))
        .Uniform({5, 2, 14, Map}, 0x40, 0x80, 0xC0, 0xFF)
        .Uniform({6, 2, 14, Hybrid}, 0, 0, 0, 0)
        .Missing({7, 2, 14, Map})
        .Missing({-1, -1, -1, Satellite});
    return builder;
}

// A small pack for the damage tests: every kind of entry, little data.
PackBuilder SmallPack()
{
    PackBuilder builder;
    builder.Data({1, 2, 14, Map}, SolidPng(1, 2, 3))
        .Data({0, 0, -2, Hybrid}, SolidPng(10, 20, 30, 0))
        .Uniform({5, 2, 14, Map}, 0x40, 0x80, 0xC0, 0xFF)
        .Missing({-1, -1, -1, Satellite});
    return builder;
}

// A sparse file of the given size holding the bytes at its start and the tail at its end;
// everything between is a hole, which reads as zeros.
bool WriteSparse(const char* path, int64_t size, const std::string& head, const std::string& tail = "")
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return false;
    bool ok = ftruncate(fd, size) == 0 &&
              pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
              pwrite(fd, tail.data(), tail.size(), size - static_cast<int64_t>(tail.size())) ==
                  static_cast<ssize_t>(tail.size());
    return close(fd) == 0 && ok;
}

void ExpectSafeLookups(TilePack& pack)
{
    // Every entry that made it into the index must be safe to look up and read.
    for (int32_t type = 0; type < kMapTypeCount; ++type) {
        const PackIndex& index = pack.index[type];
        for (const auto& zoom : index.zooms)
            for (uint32_t r = zoom.begin; r < zoom.end; ++r)
                for (uint32_t t = index.rows[r].begin; t < index.rows[r].end; ++t) {
                    TileKey key{index.tiles[t].x, index.rows[r].y, zoom.zoom, type};
                    PackHasTile(pack, key);
                    PackHasMissingMarker(pack, key);
                    if (FIBITMAP* bitmap = ReadPackTile(pack, key))
                        FreeImage_Unload(bitmap);
                }
    }
}

} // namespace

TEST(PackReader, EmptyPack)
{
    TempFolder folder;
    PackBuilder().Write("empty.tsp");
    ASSERT_EQ(ReadBytes("empty.tsp").size(), 22u);
    auto pack = OpenPack("empty.tsp");
    ASSERT_TRUE(pack);
    for (int type = 0; type < kMapTypeCount; ++type) {
        EXPECT_TRUE(pack->index[type].zooms.empty());
        EXPECT_FALSE(PackHasTile(*pack, {0, 0, 17, type}));
        EXPECT_FALSE(PackHasMissingMarker(*pack, {0, 0, 17, type}));
        EXPECT_EQ(ReadPackTile(*pack, {0, 0, 17, type}), nullptr);
    }
}

TEST(PackReader, EntriesOfEveryKind)
{
    TempFolder folder;
    MixedPack().Write("mixed.tsp");
    auto pack = OpenPack("mixed.tsp");
    ASSERT_TRUE(pack);

    // Data entries decode with the type's format to the pictures that were packed.
    Bitmap pattern(MakePatternBitmap(256, 256, 24));
    Bitmap map(ReadPackTile(*pack, {1, 2, 14, Map}));
    ASSERT_TRUE(map);
    EXPECT_TRUE(SamePixels(map.get(), pattern.get()));

    Bitmap sat(ReadPackTile(*pack, {3, 2, 14, Satellite}));
    ASSERT_TRUE(sat);
    Pixel p = PixelAt(sat.get(), 128, 128);
    EXPECT_NEAR(p.blue, 40, 3);
    EXPECT_NEAR(p.green, 120, 3);
    EXPECT_NEAR(p.red, 200, 3);

    Bitmap overlay(ReadPackTile(*pack, {0, 0, -2, Hybrid}));
    ASSERT_TRUE(overlay);
    EXPECT_EQ(FreeImage_GetBPP(overlay.get()), 32u);
    EXPECT_EQ(PixelAt(overlay.get(), 0, 0), (Pixel{10, 20, 30, 0}));

    // Uniform entries: exact colours, 24 bits when opaque, 32 when transparent.
    Bitmap opaque(ReadPackTile(*pack, {5, 2, 14, Map}));
    ASSERT_TRUE(opaque);
    EXPECT_EQ(FreeImage_GetBPP(opaque.get()), 24u);
    EXPECT_EQ(FreeImage_GetWidth(opaque.get()), 256u);
    EXPECT_EQ(FreeImage_GetHeight(opaque.get()), 256u);
    for (int y : {0, 255})
        for (int x : {0, 255}) {
            const BYTE* px = FreeImage_GetScanLine(opaque.get(), y) + 3 * x;
            EXPECT_EQ(px[0], 0x40);
            EXPECT_EQ(px[1], 0x80);
            EXPECT_EQ(px[2], 0xC0);
        }
    Bitmap clear(ReadPackTile(*pack, {6, 2, 14, Hybrid}));
    ASSERT_TRUE(clear);
    EXPECT_EQ(FreeImage_GetBPP(clear.get()), 32u);
    EXPECT_EQ(PixelAt(clear.get(), 17, 200), (Pixel{0, 0, 0, 0}));

    // Markers and absent keys.
    struct Case {
        TileKey key;
        bool tile, marker;
    } cases[] = {
        {{1, 2, 14, Map}, true, false},        {{5, 2, 14, Map}, true, false},
        {{7, 2, 14, Map}, false, true},        {{-1, -1, -1, Satellite}, false, true},
        {{1, 2, 14, Satellite}, false, false}, {{1, 2, 13, Map}, false, false},
        {{1, 3, 14, Map}, false, false},       {{2, 2, 14, Map}, false, false},
        {{0, 0, -2, Hybrid}, true, false},     {{0, 0, -2, 9}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PackHasTile(*pack, c.key), c.tile) << c.key.x << "," << c.key.y << "," << c.key.zoom;
        EXPECT_EQ(PackHasMissingMarker(*pack, c.key), c.marker) << c.key.x << "," << c.key.y << "," << c.key.zoom;
    }
    EXPECT_EQ(ReadPackTile(*pack, {7, 2, 14, Map}), nullptr);
}

TEST(PackReader, DataDecodesAsItsBytesSayWhateverTheLayer)
{
    TempFolder folder;
    Bitmap large(MakePatternBitmap(512, 512, 24));
    const std::string png = SolidPng(1, 2, 3), jpeg = SolidJpeg(1, 2, 3), largePng = EncodeBitmap(large.get(), FIF_PNG);
    Bitmap small(MakeBitmap(256, 256, 24, 1, 2, 3));
    PackBuilder()
        .Data({0, 0, 10, Satellite}, png)
        .Data({0, 0, 10, Map}, jpeg)
        .Data({1, 0, 10, Map}, largePng)
        .Data({2, 0, 10, Map}, EncodeBitmap(small.get(), FIF_BMP))
        .Write("mixed.tsp");
    auto pack = OpenPack("mixed.tsp");
    ASSERT_TRUE(pack);
    struct Case {
        TileKey key;
        const std::string* bytes; // none: no picture
    } cases[] = {
        {{0, 0, 10, Satellite}, &png},
        {{0, 0, 10, Map}, &jpeg},
        {{1, 0, 10, Map}, &largePng}, // at the size it is stored
        {{2, 0, 10, Map}, nullptr},   // neither a PNG nor a JPEG
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.x);
        Bitmap read(ReadPackTile(*pack, c.key));
        if (!c.bytes) {
            EXPECT_FALSE(read);
            continue;
        }
        Bitmap expected(DecodeAsItsBytesSay(*c.bytes));
        ASSERT_TRUE(read && expected);
        EXPECT_TRUE(SamePixels(read.get(), expected.get()));
    }
}

TEST(PackReader, ReadsAreBoundedByTheEntry)
{
    TempFolder folder;
    // A cut-short PNG followed by a whole one: the decoder must not run on into the next tile.
    std::string whole = SolidPng(9, 8, 7);
    PackBuilder()
        .Data({0, 0, 10, Map}, whole.substr(0, whole.size() / 2))
        .Data({1, 0, 10, Map}, whole)
        .Data({2, 0, 10, Map}, "")
        .Write("cut.tsp");
    auto pack = OpenPack("cut.tsp");
    ASSERT_TRUE(pack);
    EXPECT_EQ(ReadPackTile(*pack, {0, 0, 10, Map}), nullptr);
    EXPECT_TRUE(PackHasTile(*pack, {2, 0, 10, Map})); // an empty tile still counts as present
    EXPECT_EQ(ReadPackTile(*pack, {2, 0, 10, Map}), nullptr);
    Bitmap next(ReadPackTile(*pack, {1, 0, 10, Map}));
    ASSERT_TRUE(next);
    EXPECT_EQ(PixelAt(next.get(), 3, 3), (Pixel{9, 8, 7, 255}));
}

TEST(PackReader, DecodingStopsAtTheEntrysEnd)
{
    // A damaged pack whose entry holds the first part of a picture and whose next bytes
    // (another entry's) are the rest of it: the entry alone must not show the whole picture.
    struct Case {
        int32_t type;
        FREE_IMAGE_FORMAT format;
        std::string picture;
    } cases[] = {{Map, FIF_PNG, PatternPng()}, {Satellite, FIF_JPEG, PatternJpeg()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format == FIF_PNG ? "png" : "jpeg");
        TempFolder folder;
        const size_t cut = c.picture.size() / 2;
        PackBuilder()
            .Data({0, 0, 10, c.type}, c.picture.substr(0, cut))
            .Data({1, 0, 10, c.type}, c.picture.substr(cut))
            .Write("split.tsp");
        auto pack = OpenPack("split.tsp");
        ASSERT_TRUE(pack);
        Bitmap whole(DecodeBytes(c.picture, c.format));
        ASSERT_TRUE(whole);
        // A decoder that stops at the entry's end fails, or, for a JPEG, fills in what is missing.
        Bitmap head(ReadPackTile(*pack, {0, 0, 10, c.type}));
        EXPECT_FALSE(head && SamePixels(head.get(), whole.get()));
    }
}

TEST(PackReader, DuplicateAndUnsortedKeys)
{
    TempFolder folder;
    // Index written by hand: zoom 5 then zoom 3; in zoom 5 row 1 twice (the second replaces the
    // first), tiles 9 then 2 then 9 again.
    std::string out = "TSP2";
    AppendUint48(out, 10);
    auto tile = [&](int32_t x, int32_t length, uint64_t offset) {
        AppendInt32(out, x);
        AppendInt32(out, length);
        AppendUint48(out, offset);
    };
    AppendInt32(out, 2);
    AppendInt32(out, 5);
    AppendInt32(out, 2);
    AppendInt32(out, 1);
    AppendInt32(out, 1);
    tile(4, -2, 0);
    AppendInt32(out, 1);
    AppendInt32(out, 3);
    tile(9, -2, 0);
    tile(2, -1, 0xFF010203);
    tile(9, -1, 0xFF040506);
    AppendInt32(out, 3);
    AppendInt32(out, 1);
    AppendInt32(out, 0);
    AppendInt32(out, 1);
    tile(0, -2, 0);
    AppendInt32(out, 0);
    AppendInt32(out, 0);
    WriteBytes("dup.tsp", out);

    auto pack = OpenPack("dup.tsp");
    ASSERT_TRUE(pack);
    EXPECT_FALSE(PackHasMissingMarker(*pack, {4, 1, 5, Map}));
    EXPECT_TRUE(PackHasMissingMarker(*pack, {0, 0, 3, Map}));
    ASSERT_TRUE(PackFindEntry(*pack, {9, 1, 5, Map}));
    EXPECT_EQ(PackFindEntry(*pack, {9, 1, 5, Map})->offset, 0xFF040506);
    EXPECT_EQ(PackFindEntry(*pack, {2, 1, 5, Map})->offset, 0xFF010203);
}

TEST(PackReader, RejectsFilesThatAreNotPacks)
{
    TempFolder folder;
    std::string good = MixedPack().Bytes();
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"version 1 magic", "TSP1" + good.substr(4)},
        {"lower-case magic", "tsp2" + good.substr(4)},
        {"placeholder header", "TSP2??????" + good.substr(10)},
        {"offset past the end", good.substr(0, 4) + std::string("\xFF\xFF\xFF\x00\x00\x00", 6) + good.substr(10)},
        {"offset inside the header", good.substr(0, 4) + std::string("\x04\x00\x00\x00\x00\x00", 6) + good.substr(10)},
        {"empty file", ""},
    };
    for (const Case& c : cases) {
        WriteBytes("bad.tsp", c.bytes);
        EXPECT_FALSE(OpenPack("bad.tsp")) << c.name;
    }
    EXPECT_FALSE(OpenPack("no-such-file.tsp"));
    mkdir("folder.tsp", 0777);
    EXPECT_FALSE(OpenPack("folder.tsp"));
}

TEST(PackReader, HugeCountsAreRejectedWithoutAllocating)
{
    TempFolder folder;
    // Each count in turn set to 2^31 - 1 in an otherwise valid one-entry pack.
    std::string head = "TSP2";
    AppendUint48(head, 10);
    for (int which = 0; which < 3; ++which) {
        int32_t counts[3] = {1, 1, 1};
        counts[which] = INT32_MAX;
        std::string out = head;
        AppendInt32(out, counts[0]);
        AppendInt32(out, 14);
        AppendInt32(out, counts[1]);
        AppendInt32(out, 0);
        AppendInt32(out, counts[2]);
        AppendInt32(out, 0);
        AppendInt32(out, -2);
        AppendUint48(out, 0);
        AppendInt32(out, 0);
        AppendInt32(out, 0);
        WriteBytes("huge.tsp", out);
        EXPECT_FALSE(OpenPack("huge.tsp")) << "count " << which;
    }
}

TEST(PackReader, DataOutsideTheDataAreaIsNeverRead)
{
    TempFolder folder;
    std::string png = SolidPng(1, 2, 3);
    // One real data entry, then entries pointing at the header, into the index and past the end.
    PackBuilder()
        .Data({0, 0, 9, Map}, png)
        .Raw({1, 0, 9, Map}, static_cast<int32_t>(png.size()), 0)
        .Raw({2, 0, 9, Map}, 100, 10 + png.size() - 50)
        .Raw({3, 0, 9, Map}, 10, uint64_t(1) << 47)
        .Raw({4, 0, 9, Map}, INT32_MAX, 10)
        .Raw({5, 0, 9, Map}, -7, 10)
        .Write("outside.tsp");
    auto pack = OpenPack("outside.tsp");
    ASSERT_TRUE(pack);
    Bitmap good(ReadPackTile(*pack, {0, 0, 9, Map}));
    EXPECT_TRUE(good);
    for (int32_t x = 1; x <= 4; ++x) {
        EXPECT_FALSE(PackHasTile(*pack, {x, 0, 9, Map})) << x;
        EXPECT_EQ(ReadPackTile(*pack, {x, 0, 9, Map}), nullptr) << x;
    }
    // An unknown negative length is kept as an entry but yields nothing.
    EXPECT_TRUE(PackHasTile(*pack, {5, 0, 9, Map}));
    EXPECT_EQ(ReadPackTile(*pack, {5, 0, 9, Map}), nullptr);
}

TEST(PackReader, CutAtEveryBytePosition)
{
    TempFolder folder;
    std::string good = SmallPack().Bytes();
    for (size_t size = 0; size < good.size(); ++size) {
        WriteBytes("cut.tsp", good.substr(0, size));
        if (auto pack = OpenPack("cut.tsp"))
            ExpectSafeLookups(*pack);
    }
    // Garbage behind a finished index does not hide its entries.
    WriteBytes("tail.tsp", good + std::string(5, '\x7F'));
    auto pack = OpenPack("tail.tsp");
    ASSERT_TRUE(pack);
    EXPECT_TRUE(PackHasTile(*pack, {1, 2, 14, Map}));
}

TEST(PackReader, CorruptedBytesAnywhere)
{
    TempFolder folder;
    std::string good = SmallPack().Bytes();
    // Every byte of the header and the index; the data area only sampled, since its bytes
    // are the decoder's to judge.
    const size_t dataEnd = static_cast<uint8_t>(good[4]) | static_cast<uint8_t>(good[5]) << 8;
    for (size_t at = 0; at < good.size(); at += (at >= 10 && at < dataEnd) ? 41 : 1)
        for (char value : {'\x00', '\xFF', '\x80'}) {
            std::string bad = good;
            bad[at] = value;
            WriteBytes("flip.tsp", bad);
            if (auto pack = OpenPack("flip.tsp"))
                ExpectSafeLookups(*pack);
        }
}

TEST(PackReader, LargeSparseFilesOpenInBoundedMemory)
{
    TempFolder folder;
    const int64_t size = int64_t(40) << 30;
    std::string header = "TSP2";
    AppendUint48(header, 10);
    auto counts = [](std::initializer_list<int32_t> values) {
        std::string out;
        for (int32_t v : values)
            AppendInt32(out, v);
        return out;
    };
    // A missing marker as the last entry of a row whose other entries are all zeros, then the
    // counts of the two other types.
    std::string lastMarker = counts({9, kMissingEntry, 0, 0, 0, 0});
    lastMarker.erase(8, 2); // x, length, six offset bytes, two counts
    struct Case {
        const char* name;
        std::string head, tail;
        int64_t fileSize;
        bool opens;
        int32_t mapZooms;
        TileKey marker; // found as a missing marker when its type is valid
    } cases[] = {
        // Three zero counts: an empty index with zeros behind it, tolerated like any tail.
        {"header only", header, "", size, true, 0, {0, 0, 0, -1}},
        // 2^31 - 1 zoom headers of zeros, each replacing the one before: one empty zoom 0.
        {"zero zoom headers", header + counts({INT32_MAX}), "", size, true, 1, {0, 0, 0, -1}},
        // A row of 2^31 - 1 zero entries, each a data entry outside the data area.
        {"zero entries", header + counts({1, 5, 1, 7, INT32_MAX}), "", size, true, 1, {0, 0, 0, -1}},
        // Zeros, then a real entry in the last bytes of the file.
        {"entry behind zeros", header + counts({1, 3, 1, 2, INT32_MAX}), lastMarker, 38 + INT32_MAX * kPackEntrySize,
         true, 1,
         {9, 2, 3, Map}},
        // A row that claims more entries than the file holds.
        {"count beyond the end", header + counts({1, 5, 1, 7, INT32_MAX}), "", int64_t(1) << 30, false, 0,
         {0, 0, 0, -1}},
    };
    // Where the folder's file system cannot tell holes, the zeros would all be read.
    ASSERT_TRUE(WriteSparse("sparse.tsp", size, header));
    const int probe = open("sparse.tsp", O_RDONLY);
    const bool holes = HoleBytesAt(probe, 1 << 20, 1 << 20) == 1 << 20;
    close(probe);
    if (!holes) {
        GTEST_SKIP() << "the temporary folder's file system does not report holes";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteSparse("sparse.tsp", c.fileSize, c.head, c.tail));
        std::unique_ptr<TilePack> pack;
        ASSERT_NO_THROW(pack = OpenPack("sparse.tsp"));
        ASSERT_EQ(pack != nullptr, c.opens);
        if (!pack)
            continue;
        EXPECT_EQ(pack->index[Map].zooms.size(), static_cast<size_t>(c.mapZooms));
        EXPECT_TRUE(pack->index[Satellite].zooms.empty());
        EXPECT_TRUE(pack->index[Hybrid].zooms.empty());
        size_t entries = 0;
        for (const PackIndex& index : pack->index)
            entries += index.tiles.size();
        EXPECT_EQ(entries, c.marker.type == Map ? 1u : 0u);
        if (c.marker.type == Map) {
            EXPECT_TRUE(PackHasMissingMarker(*pack, c.marker));
        }
        ExpectSafeLookups(*pack);
    }
}

TEST(PackReader, ForEachPackEntryVisitsRowsThenColumnsInOrder)
{
    TempFolder folder;
    struct Visit {
        int32_t y, x, length;
        bool operator==(const Visit&) const = default;
    };
    auto visits = [](const TilePack& pack, int32_t type, int32_t zoom) {
        std::vector<Visit> out;
        ForEachPackEntry(pack, type, zoom,
                         [&](int32_t y, int32_t x, const PackEntry& entry) { out.push_back({y, x, entry.length}); });
        return out;
    };
    PackBuilder()
        .Missing({4, 3, 6, Map})
        .Uniform({-2, 3, 6, Map}, 1, 2, 3, 255)
        .Data({0, -1, 6, Map}, "tile")
        .Missing({7, 0, 6, Map})
        .Missing({1, 0, 7, Map})
        .Missing({5, 3, 6, Satellite})
        .Write("order.tsp");
    auto pack = OpenPack("order.tsp");
    ASSERT_TRUE(pack);
    EXPECT_EQ(visits(*pack, Map, 6), (std::vector<Visit>{{-1, 0, 4}, {0, 7, -2}, {3, -2, -1}, {3, 4, -2}}));
    EXPECT_EQ(visits(*pack, Map, 7), (std::vector<Visit>{{0, 1, -2}}));
    EXPECT_EQ(visits(*pack, Satellite, 6), (std::vector<Visit>{{3, 5, -2}}));
    EXPECT_TRUE(visits(*pack, Map, 5).empty());
    EXPECT_TRUE(visits(*pack, Hybrid, 6).empty());

    // An index written out of order, with a row and a column given twice: visited sorted, each
    // key once with its last entry.
    std::string out = "TSP2";
    AppendUint48(out, 10);
    auto tile = [&](int32_t x, int32_t length) {
        AppendInt32(out, x);
        AppendInt32(out, length);
        AppendUint48(out, 0);
    };
    for (int32_t v : {1, 4, 3, 5, 1})
        AppendInt32(out, v);
    tile(8, -2);
    AppendInt32(out, 2);
    AppendInt32(out, 3);
    tile(9, -2);
    tile(2, -2);
    tile(9, -1);
    AppendInt32(out, 5);
    AppendInt32(out, 1);
    tile(6, -1);
    AppendInt32(out, 0);
    AppendInt32(out, 0);
    WriteBytes("unsorted.tsp", out);
    auto unsorted = OpenPack("unsorted.tsp");
    ASSERT_TRUE(unsorted);
    EXPECT_EQ(visits(*unsorted, Map, 4), (std::vector<Visit>{{2, 2, -2}, {2, 9, -1}, {5, 6, -1}}));
}

TEST(PackReader, RepeatedZoomsAndRowsReplaceAllTheyHeld)
{
    TempFolder folder;
    // Map zooms as the file gives them, each with its rows, each row with its columns; every
    // entry a one-colour tile whose colour tells which header it came from.
    using Rows = std::vector<std::pair<int32_t, std::vector<int32_t>>>;
    using Zooms = std::vector<std::pair<int32_t, Rows>>;
    struct Case {
        const char* name;
        Zooms zooms;
    } cases[] = {
        {"zoom again at once", {{4, {{1, {1, 2}}, {2, {5}}}}, {4, {{2, {7}}}}, {5, {{0, {0}}}}}},
        {"zoom again at once, without rows", {{4, {{1, {1, 2}}}}, {4, {}}, {6, {{3, {3}}}}}},
        {"zoom again later", {{4, {{1, {1, 2}}, {2, {5}}}}, {6, {{0, {0}}}}, {4, {{3, {3}}}}}},
        {"zoom again later, rows out of order",
         {{5, {{2, {4, 1}}, {0, {6}}, {2, {3}}}}, {3, {{1, {1}}}}, {5, {{9, {9}}, {2, {2, 2}}, {9, {8}}}}, {3, {{1, {0}}}}}},
        {"row again at once", {{4, {{1, {1, 2}}, {1, {3}}, {2, {5}}}}}},
        {"row again later", {{4, {{1, {1, 2}}, {0, {5}}, {1, {4}}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read as an ordered map: a later zoom or row takes the place of all an earlier one
        // of the same key held, a later column the place of an earlier one.
        std::map<int32_t, std::map<int32_t, std::map<int32_t, uint32_t>>> expected;
        std::string out = "TSP2";
        AppendUint48(out, 10);
        AppendInt32(out, static_cast<int32_t>(c.zooms.size()));
        uint32_t colour = 0;
        for (const auto& [zoom, rows] : c.zooms) {
            auto& zoomExpected = expected[zoom] = {};
            AppendInt32(out, zoom);
            AppendInt32(out, static_cast<int32_t>(rows.size()));
            for (const auto& [y, columns] : rows) {
                auto& rowExpected = zoomExpected[y] = {};
                AppendInt32(out, y);
                AppendInt32(out, static_cast<int32_t>(columns.size()));
                for (int32_t x : columns) {
                    rowExpected[x] = 0xFF000000 | ++colour;
                    AppendInt32(out, x);
                    AppendInt32(out, kUniformEntry);
                    AppendUint48(out, rowExpected[x]);
                }
            }
        }
        AppendInt32(out, 0);
        AppendInt32(out, 0);
        WriteBytes("repeated.tsp", out);
        auto pack = OpenPack("repeated.tsp");
        ASSERT_TRUE(pack);

        std::vector<std::tuple<int32_t, int32_t, int32_t, uint64_t>> seen, want;
        for (int32_t zoom = 0; zoom < 10; ++zoom)
            ForEachPackEntry(*pack, Map, zoom, [&](int32_t y, int32_t x, const PackEntry& entry) {
                seen.push_back({zoom, y, x, entry.offset});
            });
        for (const auto& [zoom, rows] : expected)
            for (const auto& [y, columns] : rows)
                for (const auto& [x, id] : columns)
                    want.push_back({zoom, y, x, id});
        EXPECT_EQ(seen, want);
        // Every key the file names is found exactly when the map holds it.
        for (const auto& [zoom, rows] : c.zooms)
            for (const auto& [y, columns] : rows)
                for (int32_t x : columns) {
                    const auto& zoomExpected = expected.at(zoom);
                    const auto row = zoomExpected.find(y);
                    const bool held = row != zoomExpected.end() && row->second.count(x) == 1;
                    const PackEntry* entry = PackFindEntry(*pack, {x, y, zoom, Map});
                    ASSERT_EQ(entry != nullptr, held) << zoom << "/" << y << "/" << x;
                    if (entry) {
                        EXPECT_EQ(entry->offset, row->second.at(x)) << zoom << "/" << y << "/" << x;
                    }
                }
    }
}

TEST(PackReader, RowsLongerThanOneBlockOfTheIndex)
{
    TempFolder folder;
    // More entries than one block of the index holds, in a row that runs across blocks.
    const int32_t wide = static_cast<int32_t>(BlockArray<PackIndex::Tile>::kBlock) + 4465;
    PackBuilder builder;
    builder.Uniform({3, 0, 9, Map}, 1, 2, 3, 255);
    for (int32_t x = 0; x < wide; ++x)
        builder.Missing({2 * x, 1, 9, Map});
    builder.Uniform({0, 2, 9, Map}, 4, 5, 6, 255).Write("wide.tsp");
    auto pack = OpenPack("wide.tsp");
    ASSERT_TRUE(pack);
    ASSERT_EQ(pack->index[Map].tiles.size(), static_cast<size_t>(wide) + 2);
    for (int32_t x = 0; x < wide; ++x)
        ASSERT_TRUE(PackHasMissingMarker(*pack, {2 * x, 1, 9, Map})) << x;
    for (int32_t x : {-1, 1, 2 * wide - 1, 2 * wide})
        EXPECT_FALSE(PackFindEntry(*pack, {x, 1, 9, Map})) << x;
    EXPECT_TRUE(PackHasTile(*pack, {3, 0, 9, Map}));
    EXPECT_TRUE(PackHasTile(*pack, {0, 2, 9, Map}));
    int32_t visited = 0, lastY = INT32_MIN, lastX = INT32_MIN;
    bool inOrder = true;
    ForEachPackEntry(*pack, Map, 9, [&](int32_t y, int32_t x, const PackEntry&) {
        inOrder = inOrder && (y > lastY || (y == lastY && x > lastX));
        lastY = y;
        lastX = x;
        ++visited;
    });
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(visited, wide + 2);
}

TEST(PackReader, MoreRowsAndZoomsThanOneBlockOfTheIndex)
{
    TempFolder folder;
    // As many rows in one zoom, and as many zooms, as a block of the index has records and
    // more, each with one entry: rows and zooms that run across blocks.
    const int32_t many = static_cast<int32_t>(BlockArray<PackIndex::Tile>::kBlock) + 4465;
    PackBuilder builder;
    for (int32_t i = 0; i < many; ++i)
        builder.Raw({i, 3 * i, 5, Map}, kUniformEntry, 0xFF000000 | uint32_t(i)).Raw({i, i, 7 + i, Satellite},
                                                                                     kMissingEntry, 0);
    builder.Write("many.tsp");
    auto pack = OpenPack("many.tsp");
    ASSERT_TRUE(pack);
    for (int32_t i = 0; i < many; ++i) {
        const PackEntry* entry = PackFindEntry(*pack, {i, 3 * i, 5, Map});
        ASSERT_TRUE(entry) << i;
        ASSERT_EQ(entry->offset, 0xFF000000 | uint32_t(i)) << i;
        ASSERT_FALSE(PackFindEntry(*pack, {i, 3 * i + 1, 5, Map})) << i;
        ASSERT_FALSE(PackFindEntry(*pack, {i + 1, 3 * i, 5, Map})) << i;
        ASSERT_TRUE(PackHasMissingMarker(*pack, {i, i, 7 + i, Satellite})) << i;
        ASSERT_FALSE(PackFindEntry(*pack, {i, i + 1, 7 + i, Satellite})) << i;
    }
    int32_t visited = 0;
    bool inOrder = true;
    ForEachPackEntry(*pack, Map, 5, [&](int32_t y, int32_t x, const PackEntry&) {
        inOrder = inOrder && y == 3 * visited && x == visited;
        ++visited;
    });
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(visited, many);
}

TEST(PackReader, DamageAnywhereInALongRow)
{
    TempFolder folder;
    struct Raw {
        int32_t x, length;
        uint64_t offset;
    };
    // One row of entries in the order given, behind 100 bytes of data.
    auto write = [](const std::vector<Raw>& row) {
        std::string out = "TSP2";
        AppendUint48(out, 110);
        out += std::string(100, 'D');
        for (int32_t v : {1, 8, 1, 3, static_cast<int32_t>(row.size())})
            AppendInt32(out, v);
        for (const Raw& e : row) {
            AppendInt32(out, e.x);
            AppendInt32(out, e.length);
            AppendUint48(out, e.offset);
        }
        AppendInt32(out, 0);
        AppendInt32(out, 0);
        WriteBytes("row.tsp", out);
    };
    auto sound = [] {
        std::vector<Raw> row;
        for (int32_t i = 0; i < 40; ++i)
            row.push_back(i % 3 ? Raw{3 * i, -1 - i % 2, 0} : Raw{3 * i, 4, uint64_t(10 + i)});
        return row;
    };
    struct Case {
        const char* name;
        void (*damage)(std::vector<Raw>&, size_t at);
    } cases[] = {
        {"data in the header", [](std::vector<Raw>& row, size_t at) { row[at] = {row[at].x, 4, 2}; }},
        {"data from the header's last byte", [](std::vector<Raw>& row, size_t at) { row[at] = {row[at].x, 4, 9}; }},
        {"data from the first byte after the header", [](std::vector<Raw>& row, size_t at) { row[at] = {row[at].x, 4, 10}; }},
        {"data up to the last byte of the data", [](std::vector<Raw>& row, size_t at) { row[at] = {row[at].x, 4, 106}; }},
        {"data past the data area", [](std::vector<Raw>& row, size_t at) { row[at] = {row[at].x, 4, 107}; }},
        {"columns swapped", [](std::vector<Raw>& row, size_t at) { std::swap(row[at], row[(at + 1) % row.size()]); }},
        {"column twice", [](std::vector<Raw>& row, size_t at) { row[at].x = row[at ? at - 1 : 1].x; }},
        {"lowest column first", [](std::vector<Raw>& row, size_t) { row[0].x = INT32_MIN; }},
    };
    for (const Case& c : cases)
        for (size_t at : {0, 1, 3, 4, 5, 21, 38, 39}) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << at);
            std::vector<Raw> row = sound();
            c.damage(row, at);
            write(row);
            // What the file says, read as an ordered map: later keys replace earlier ones,
            // entries outside the data area are left out.
            std::map<int32_t, Raw> expected;
            int64_t leftOut = 0;
            for (const Raw& e : row) {
                if (e.length >= 0 && (e.offset < 10 || e.offset + e.length > 110))
                    ++leftOut;
                else
                    expected[e.x] = e;
            }
            auto pack = OpenPack("row.tsp");
            ASSERT_TRUE(pack);
            EXPECT_EQ(pack->leftOut, leftOut);
            std::vector<std::pair<int32_t, int32_t>> seen, want;
            ForEachPackEntry(*pack, Map, 8, [&](int32_t y, int32_t x, const PackEntry& entry) {
                EXPECT_EQ(y, 3);
                seen.push_back({x, entry.length});
            });
            for (const auto& [x, e] : expected) {
                want.push_back({x, e.length});
                const PackEntry* found = PackFindEntry(*pack, {x, 3, 8, Map});
                ASSERT_TRUE(found) << x;
                EXPECT_EQ(found->offset, e.offset) << x;
            }
            EXPECT_EQ(seen, want);
        }
}

// The wide entry check answers as the plain one for rows of 1 to 9 entries (no group of four,
// one or two groups, each with and without a rest), with every entry in turn put at and around
// each bound, and every column before the row.
TEST(PackReader, TheWideEntryCheckAnswersAsThePlainOne)
{
    if (!HasWideEntryCheck())
        GTEST_SKIP() << "this processor has no wide form of the entry check";
    constexpr int64_t kDataEnd = 110;
    constexpr uint64_t kTopOffset = (uint64_t(1) << 48) - 1;
    struct Raw {
        int32_t length;
        uint64_t offset;
    };
    const Raw kinds[] = {
        {4, 9},    {4, 10},          {4, 11},         {4, 105},   {4, 106},   {4, 107},  {0, 9},
        {0, 110},  {0, 111},         {100, 10},       {101, 10},  {INT32_MAX, 10},       {4, kTopOffset},
        {-1, 0},   {-2, kTopOffset}, {-3, 9},         {INT32_MIN, 0},
    };
    const int32_t kFirst = -20, kStep = 10; // the sound row's columns: kFirst, kFirst + kStep, ...
    int sound = 0, unsound = 0;
    for (size_t n = 1; n <= 9; ++n)
        for (size_t at = 0; at < n; ++at)
            for (size_t change = 0; change < std::size(kinds) + 4; ++change)
                for (int64_t prevX : {INT64_MIN, int64_t(INT32_MIN), int64_t(kFirst - 1), int64_t(kFirst),
                                      int64_t(INT32_MAX)}) {
                    std::string row;
                    for (size_t i = 0; i < n; ++i) {
                        int32_t x = kFirst + kStep * static_cast<int32_t>(i), length = 4;
                        uint64_t offset = 10 + 10 * i;
                        if (i == at && change < std::size(kinds)) {
                            length = kinds[change].length;
                            offset = kinds[change].offset;
                        } else if (i == at) {
                            // The column again, one below the one before, the lowest, the highest.
                            const int32_t before = x - kStep;
                            const int32_t columns[] = {before, before - 1, INT32_MIN, INT32_MAX};
                            x = columns[change - std::size(kinds)];
                        }
                        AppendInt32(row, x);
                        AppendInt32(row, length);
                        AppendUint48(row, offset);
                    }
                    const auto* in = reinterpret_cast<const uint8_t*>(row.data());
                    const bool plain = EntriesSoundPlain(in, n, kDataEnd, prevX);
                    EXPECT_EQ(EntriesSoundWide(in, n, kDataEnd, prevX), plain)
                        << n << " entries, entry " << at << " changed by " << change << ", column before " << prevX;
                    ++(plain ? sound : unsound);
                }
    // Both answers were asked for many times.
    EXPECT_GT(sound, 500);
    EXPECT_GT(unsound, 500);
}
