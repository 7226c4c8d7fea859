/*
 * Checks on real files how a pack is unpacked into a cache folder, which bytes a one-colour tile
 * gets, and that packing and unpacking a tree gives it back. Most tests write a small pack, open
 * it, unpack it and compare the files and the whole tree under "cache", so that a stray file fails
 * them too. Paths are relative to the newest TempFolder, which must stand before they are used.
 * Where unpacking fails or is cut off, the tests look for whole tiles before that point and no cut
 * tile after it. Some work runs in a child process, to have permission bits bind or to be killed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "pack/packer.h"
#include "pack/tile_pack.h"
#include "pack/unpacker.h"
#include "platform/filesystem.h"
#include "support/local_state.h"
#include "support/pack_builder.h"
#include "support/pack_fixtures.h"
#include "support/pictures.h"
#include "support/temp_folder.h"

namespace {

// Lies beside the cache folder, not in it, so listings of "cache" do not show it.
const char* const kPack = "in.tsp";

// Reports a failed open but still returns the null pointer, so callers assert on the result before
// using it. The pack goes on reading tile bytes from the file after this, so the file has to stay
// in place.
std::unique_ptr<TilePack> BuildAndOpen(const PackBuilder& builder)
{
    builder.Write(kPack);
    auto pack = OpenPack(kPack);
    EXPECT_TRUE(pack);
    return pack;
}

// Every file and folder under a folder, as relative paths, sorted; folders end in "/".
std::vector<std::string> TreeOf(const std::string& folder)
{
    std::vector<std::string> paths;
    // Takes the error in place of an exception: a folder that does not exist gives an empty list.
    std::error_code ignored;
    for (auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored)) {
        std::string path = std::filesystem::relative(entry.path(), folder).string();
        paths.push_back(entry.is_directory() ? path + "/" : path);
    }
    // Directory iteration has no fixed order. Sorting is by bytes, so "-" comes before the digits
    // and "sat/-2/" before "sat/10/".
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Needs four bytes from the given position on. The cast keeps a byte of 0x80 or more from being
// sign-extended where char is signed: 00 00 00 C0 gives 192, not 0xFFFFFFC0.
uint32_t BigEndian(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

struct Chunk {
    std::string type;
    std::string data;
};

// The chunks of a PNG, each checked against its CRC.
std::vector<Chunk> PngChunks(const std::string& png)
{
    std::vector<Chunk> chunks;
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1A\n");
    size_t at = 8;
    // A chunk takes 12 bytes besides its data: four each for length, type and CRC. IEND has no
    // data and fills exactly those 12, so the loop still takes it.
    while (at + 12 <= png.size()) {
        const uint32_t length = BigEndian(png, at);
        Chunk chunk{png.substr(at + 4, 4), png.substr(at + 8, length)};
        // The CRC covers the type and the data but not the length field, hence 4 + length bytes
        // from the type on.
        const std::string covered = png.substr(at + 4, 4 + length);
        EXPECT_EQ(BigEndian(png, at + 8 + length),
                  crc32(0, reinterpret_cast<const Bytef*>(covered.data()), static_cast<uInt>(covered.size())))
            << chunk.type;
        chunks.push_back(chunk);
        at += 12 + length;
    }
    // Fails on bytes after the last chunk and on a chunk that claims more than the file holds.
    EXPECT_EQ(at, png.size());
    return chunks;
}

// Whether a decoded tile is 256 x 256 with every pixel the given colour.
void ExpectOneColour(FIBITMAP* bitmap, const Pixel& colour)
{
    // A failed ASSERT leaves only this helper, so callers check for null themselves before
    // unloading. The bitmap stays theirs; only the converted copy is freed here.
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(FreeImage_GetWidth(bitmap), 256u);
    ASSERT_EQ(FreeImage_GetHeight(bitmap), 256u);
    // At 32 bits the palette and its transparency become plain colour and alpha in each pixel,
    // whatever depth the tile was stored in.
    FIBITMAP* rgba = FreeImage_ConvertTo32Bits(bitmap);
    // Mismatches are counted, so a wrong tile gives one message and not up to 65536.
    int wrong = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            wrong += !(PixelAt(rgba, x, y) == colour);
    FreeImage_Unload(rgba);
    EXPECT_EQ(wrong, 0) << "pixels not of colour " << colour.blue << " " << colour.green << " " << colour.red << " "
                        << colour.alpha;
}

} // namespace

TEST(UniformTilePng, ExactBytesThatDecodeAsOneColour)
{
    // Opaque tiles carry no tRNS chunk. With one alpha byte that chunk takes 12 + 1 = 13 bytes,
    // which is the difference between 103 and 116.
    struct Case {
        uint8_t blue, green, red, alpha;
        size_t size;
    } cases[] = {{0x40, 0x80, 0xC0, 0xFF, 103}, {0x40, 0x80, 0xC0, 0x00, 116}, {0, 0, 0, 0, 116}, {0xFF, 0xFF, 0xFF, 0xFF, 103}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "alpha " << int(c.alpha));
        const std::string png = UniformTilePng(c.blue, c.green, c.red, c.alpha);
        ASSERT_EQ(png.size(), c.size);
        const std::vector<Chunk> chunks = PngChunks(png);
        std::vector<std::string> types;
        for (const Chunk& chunk : chunks)
            types.push_back(chunk.type);
        if (c.alpha == 255)
            EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
        else
            EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}));
        // PLTE stores red, green, blue, while UniformTilePng takes blue first; a swap would show
        // here.
        EXPECT_EQ(chunks[1].data, (std::string{char(c.red), char(c.green), char(c.blue)}));
        // The image data inflates to 256 scanlines of a filter byte and 32 bytes of index 0.
        std::string pixels(8448 + 1, '\x7F');
        // Goes in as the room in the buffer and comes out as the size inflated. 256 rows of 1 + 32
        // bytes make 8448; the spare byte lets a stream one byte too long show, and the 0x7F
        // filling cannot pass for zeros.
        uLongf length = pixels.size();
        // The tRNS chunk, where there is one, stands before IDAT and moves it on by one.
        const std::string& idat = chunks[c.alpha == 255 ? 2 : 3].data;
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(pixels.data()), &length,
                             reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
                  Z_OK);
        EXPECT_EQ(pixels.substr(0, length), std::string(8448, '\0'));

        FIBITMAP* bitmap = DecodeBytes(png, FIF_PNG);
        ExpectOneColour(bitmap, Pixel{c.blue, c.green, c.red, c.alpha == 255 ? 255 : 0});
        if (bitmap)
            FreeImage_Unload(bitmap);
    }
}

TEST(UnpackToCacheFolder, EachKindOfEntry)
{
    TempFolder folder;
    const std::string png = PatternPng(), jpeg = PatternJpeg();
    auto pack = BuildAndOpen(PackBuilder()
                                 .Data(TileKey{1, 2, 12, Map}, png)
                                 .Data(TileKey{-4, -5, -2, Satellite}, jpeg)
                                 .Data(TileKey{0, 0, 17, Hybrid}, "")
                                 .Missing(TileKey{3, 5, 10, Map})
                                 .Missing(TileKey{3, 5, 10, Satellite})
                                 .Uniform(TileKey{7, 7, 7, Map}, 0x40, 0x80, 0xC0, 0xFF)
                                 .Uniform(TileKey{7, 7, 7, Hybrid}, 0x40, 0x80, 0xC0, 0x00)
                                 .Raw(TileKey{8, 7, 7, Map}, -3, 0)); // no kind of tile
    ASSERT_TRUE(pack);
    // Succeeds although the last entry is of no known kind: such an entry is passed over without a
    // file, unlike entries left out of the index when the pack is opened.
    ASSERT_TRUE(UnpackToCacheFolder(*pack));

    // The key is column, row, zoom, type, while the path goes type, zoom, row, column: {1, 2, 12,
    // Map} becomes map/12/2/1.png.
    EXPECT_EQ(ReadBytes("cache/map/12/2/1.png"), png);
    EXPECT_EQ(ReadBytes("cache/sat/-2/-5/-4.jpg"), jpeg);
    // A data entry without bytes becomes an empty tile file, not a .404 marker.
    EXPECT_EQ(FileSizeOf("cache/ovr/17/0/0.png"), 0);
    EXPECT_EQ(FileSizeOf("cache/map/10/5/3.404"), 0);
    EXPECT_EQ(FileSizeOf("cache/sat/10/5/3.404"), 0);
    EXPECT_EQ(ReadBytes("cache/map/7/7/7.png"), UniformTilePng(0x40, 0x80, 0xC0, 0xFF));
    EXPECT_EQ(ReadBytes("cache/ovr/7/7/7.png"), UniformTilePng(0x40, 0x80, 0xC0, 0x00));
    // The full listing also shows that nothing was made for the entry of unknown kind at column 8
    // and that no temporary file stayed.
    EXPECT_EQ(TreeOf("cache"),
              (std::vector<std::string>{"map/",          "map/10/",       "map/10/5/",      "map/10/5/3.404",
                                        "map/12/",       "map/12/2/",     "map/12/2/1.png", "map/7/",
                                        "map/7/7/",      "map/7/7/7.png", "ovr/",           "ovr/17/",
                                        "ovr/17/0/",     "ovr/17/0/0.png", "ovr/7/",        "ovr/7/7/",
                                        "ovr/7/7/7.png", "sat/",          "sat/-2/",        "sat/-2/-5/",
                                        "sat/-2/-5/-4.jpg", "sat/10/",    "sat/10/5/",      "sat/10/5/3.404"}));
}

TEST(UnpackToCacheFolder, EmptyPackMakesOnlyTheCacheFolder)
{
    TempFolder folder;
    auto pack = BuildAndOpen(PackBuilder());
    ASSERT_TRUE(pack);
    ASSERT_TRUE(UnpackToCacheFolder(*pack));
    // Checked on its own, since TreeOf gives an empty list for an absent folder as well.
    EXPECT_TRUE(std::filesystem::is_directory("cache"));
    EXPECT_TRUE(TreeOf("cache").empty());
}

TEST(UnpackToCacheFolder, ProgressCountsEntriesAndACancelKeepsWhatWasWritten)
{
    TempFolder folder;
    PackBuilder builder;
    for (int32_t x = 0; x < 100; ++x)
        builder.Missing({x, 0, 10, Map});
    auto pack = BuildAndOpen(builder);
    ASSERT_TRUE(pack);
    std::vector<std::pair<int64_t, int64_t>> calls;
    EXPECT_TRUE(UnpackToCacheFolder(*pack, CacheLayout{}, [&](int64_t done, int64_t total) {
        calls.emplace_back(done, total);
        return true;
    }));
    // The callback comes after 64 entries and once more at the end, so 100 entries give 64 and
    // then 100.
    EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{64, 100}, {100, 100}}));

    std::filesystem::remove_all("cache");
    // Refusing at the first call ends the walk with false, the same result as a failed write.
    EXPECT_FALSE(UnpackToCacheFolder(*pack, CacheLayout{}, [](int64_t, int64_t) { return false; }));
    EXPECT_EQ(TreeOf("cache").size(), 64u + 3u); // the markers up to the cancel and their three folders
    // Columns are written in rising order and the callback is asked after the 64th entry, so
    // column 63 is there and column 64 is not.
    EXPECT_TRUE(FileExists("cache/map/10/0/63.404"));
    EXPECT_FALSE(FileExists("cache/map/10/0/64.404"));
}

TEST(UnpackToCacheFolder, UniformSatelliteEntryBecomesAJpegOfItsColour)
{
    TempFolder folder;
    auto pack = BuildAndOpen(PackBuilder().Uniform(TileKey{1, 1, 9, Satellite}, 0x30, 0x60, 0x90, 0xFF));
    ASSERT_TRUE(pack);
    ASSERT_TRUE(UnpackToCacheFolder(*pack));
    // Satellite tiles are .jpg files, so the colour is encoded as a JPEG and not taken from
    // UniformTilePng.
    const std::string bytes = ReadBytes("cache/sat/9/1/1.jpg");
    FIBITMAP* bitmap = DecodeBytes(bytes, FIF_JPEG);
    ASSERT_TRUE(bitmap);
    const Pixel p = PixelAt(bitmap, 128, 128);
    // JPEG is lossy, so each channel may be off by up to 2.
    EXPECT_NEAR(p.blue, 0x30, 2);
    EXPECT_NEAR(p.green, 0x60, 2);
    EXPECT_NEAR(p.red, 0x90, 2);
    FreeImage_Unload(bitmap);
}

TEST(UnpackToCacheFolder, ReplacesExistingTilesAndKeepsOtherFiles)
{
    TempFolder folder;
    WriteBytes("cache/map/3/3/3.png", "old tile");
    WriteBytes("cache/map/3/3/4.png", "untouched");
    // A marker counts as one by its name, but unpacking still has to leave it empty, so the old
    // content must go.
    WriteBytes("cache/map/3/3/5.404", "not empty");
    auto pack = BuildAndOpen(PackBuilder().Data(TileKey{3, 3, 3, Map}, "new tile").Missing(TileKey{5, 3, 3, Map}));
    ASSERT_TRUE(pack);
    ASSERT_TRUE(UnpackToCacheFolder(*pack));
    EXPECT_EQ(ReadBytes("cache/map/3/3/3.png"), "new tile");
    EXPECT_EQ(ReadBytes("cache/map/3/3/4.png"), "untouched");
    EXPECT_EQ(FileSizeOf("cache/map/3/3/5.404"), 0);
    EXPECT_EQ(TreeOf("cache/map/3/3"), (std::vector<std::string>{"3.png", "4.png", "5.404"}));
}

TEST(UnpackToCacheFolder, NeverWritesThroughALinkAtATilesName)
{
    TempFolder folder;
    WriteBytes("elsewhere/marker-target", "keep me");
    WriteBytes("elsewhere/tile-target", "keep me too");
    // Makes the folders above the last name only; "x" itself is not created.
    MakeParents("cache/map/16/1/x");
    // A relative link is resolved from the folder that holds it: four steps up from cache/map/16/1
    // reach the temporary folder. The row link below lies one level higher and takes three.
    ASSERT_EQ(symlink("../../../../elsewhere/marker-target", "cache/map/16/1/1.404"), 0);
    ASSERT_EQ(symlink("../../../../elsewhere/tile-target", "cache/map/16/1/2.png"), 0);
    // A folder that is a link, as to put the cache on another disk, is written into.
    MakeParents("disk/row/x");
    ASSERT_EQ(symlink("../../../disk/row", "cache/map/16/2"), 0);
    auto pack = BuildAndOpen(
        PackBuilder().Missing(TileKey{1, 1, 16, Map}).Data(TileKey{2, 1, 16, Map}, "tile").Data(TileKey{3, 2, 16, Map}, "in link"));
    ASSERT_TRUE(pack);
    ASSERT_TRUE(UnpackToCacheFolder(*pack));
    EXPECT_EQ(ReadBytes("elsewhere/marker-target"), "keep me");
    EXPECT_EQ(ReadBytes("elsewhere/tile-target"), "keep me too");
    // The link itself gave way to a regular file, while the file it pointed to kept its bytes.
    EXPECT_FALSE(std::filesystem::is_symlink("cache/map/16/1/1.404"));
    EXPECT_EQ(FileSizeOf("cache/map/16/1/1.404"), 0);
    EXPECT_FALSE(std::filesystem::is_symlink("cache/map/16/1/2.png"));
    EXPECT_EQ(ReadBytes("cache/map/16/1/2.png"), "tile");
    // Row 2 is the linked folder, so its tile lands in the folder the link leads to.
    EXPECT_EQ(ReadBytes("disk/row/3.png"), "in link");
}

TEST(UnpackToCacheFolder, StopsAtATileThatCannotBeWritten)
{
    TempFolder folder;
    // A folder in the place of a tile file cannot be replaced by it.
    MakeParents("cache/map/4/4/2.png/inside");
    auto pack = BuildAndOpen(PackBuilder()
                                 .Data(TileKey{1, 4, 4, Map}, "first")
                                 .Data(TileKey{2, 4, 4, Map}, "blocked")
                                 .Data(TileKey{3, 4, 4, Map}, "never reached"));
    ASSERT_TRUE(pack);
    // Unlike an entry left out of the index, a failed write ends the walk at once, so column 3 is
    // not tried.
    EXPECT_FALSE(UnpackToCacheFolder(*pack));
    EXPECT_EQ(ReadBytes("cache/map/4/4/1.png"), "first");
    EXPECT_TRUE(std::filesystem::is_directory("cache/map/4/4/2.png"));
    EXPECT_FALSE(FileExists("cache/map/4/4/3.png"));
    // No temporary file of the blocked tile is left beside it either.
    EXPECT_EQ(TreeOf("cache/map/4/4"), (std::vector<std::string>{"1.png", "2.png/"}));

    // A read-only tile in a writable folder is not replaced, also where the unpacker runs as root.
    TempFolder second;
    WriteBytes("cache/map/4/4/1.png", "read-only");
    // The mode alone would not stop a replacement by rename, which on POSIX needs write permission
    // on the folder and not on the file.
    ASSERT_EQ(chmod("cache/map/4/4/1.png", 0444), 0);
    auto again = BuildAndOpen(PackBuilder().Data(TileKey{1, 4, 4, Map}, "first").Data(TileKey{2, 4, 4, Map}, "second"));
    ASSERT_TRUE(again);
    // The result is empty where permission bits cannot be made to bind, so it is tested before it
    // is read. The files are checked afterwards from this process.
    const auto unpacked = InChildWherePermissionsBind([&] { return UnpackToCacheFolder(*again); });
    if (!unpacked) {
        GTEST_SKIP() << "permission bits cannot be made to bind here: a read-only tile is not tried";
    }
    EXPECT_FALSE(*unpacked);
    EXPECT_EQ(ReadBytes("cache/map/4/4/1.png"), "read-only");
    // Column 2 is missing too, as the walk ended at the read-only tile before it.
    EXPECT_EQ(TreeOf("cache/map/4/4"), std::vector<std::string>{"1.png"});
}

TEST(UnpackToCacheFolder, EntriesLeftOutOfTheIndexMakeItFail)
{
    TempFolder folder;
    const std::string png = SolidPng(1, 2, 3);
    // Between the written tiles, entries whose bytes would come from the header and from
    // beyond the end of the file.
    auto pack = BuildAndOpen(PackBuilder()
                                 .Data(TileKey{1, 0, 5, Map}, png)
                                 .Raw(TileKey{2, 0, 5, Map}, 4, 0)
                                 .Missing(TileKey{3, 0, 5, Map})
                                 .Raw(TileKey{4, 0, 5, Satellite}, 10, uint64_t(1) << 40)
                                 .Uniform(TileKey{5, 0, 5, Hybrid}, 0x40, 0x80, 0xC0, 0xFF));
    ASSERT_TRUE(pack);
    // The two entries with impossible places were dropped and counted when the pack was opened.
    // Unpacking writes the others all the same, also those after them, and returns false at the
    // end.
    EXPECT_EQ(pack->leftOut, 2);
    EXPECT_FALSE(UnpackToCacheFolder(*pack));
    EXPECT_EQ(ReadBytes("cache/map/5/0/1.png"), png);
    EXPECT_EQ(ReadBytes("cache/ovr/5/0/5.png"), UniformTilePng(0x40, 0x80, 0xC0, 0xFF));
    // The folder sat/5/0/ is made although its one entry was dropped.
    EXPECT_EQ(TreeOf("cache"),
              (std::vector<std::string>{"map/", "map/5/", "map/5/0/", "map/5/0/1.png", "map/5/0/3.404", "ovr/",
                                        "ovr/5/", "ovr/5/0/", "ovr/5/0/5.png", "sat/", "sat/5/", "sat/5/0/"}));
}

TEST(UnpackToCacheFolder, PackCutShortEndsWithFailureAndNoCutTile)
{
    TempFolder folder;
    // Each tile has bytes of its own, so one read from a wrong offset would not match.
    const std::string a = NumberedBytes(1, 3000), b = NumberedBytes(2, 3000), c = NumberedBytes(3, 3000);
    auto pack = BuildAndOpen(PackBuilder()
                                 .Data(TileKey{1, 0, 5, Map}, a)
                                 .Data(TileKey{2, 0, 5, Map}, b)
                                 .Data(TileKey{3, 0, 5, Map}, c));
    ASSERT_TRUE(pack);
    // An older tile at the place of the one that will be cut. It may be replaced only once the new
    // bytes have been read in full.
    WriteBytes("cache/map/5/0/2.png", "kept");
    // The file loses its end after its index was read: the second tile's bytes are cut.
    ASSERT_EQ(truncate(kPack, kPackHeaderSize + 3000 + 1000), 0);
    // The file now ends 4000 bytes after the header: the first tile's 3000 are whole, and of the
    // second's 3000 only 1000 are left.
    EXPECT_FALSE(UnpackToCacheFolder(*pack));
    EXPECT_EQ(ReadBytes("cache/map/5/0/1.png"), a);
    EXPECT_EQ(ReadBytes("cache/map/5/0/2.png"), "kept");
    EXPECT_FALSE(FileExists("cache/map/5/0/3.png"));
    EXPECT_EQ(TreeOf("cache/map/5/0"), (std::vector<std::string>{"1.png", "2.png"}));
}

TEST(UnpackToCacheFolder, InterruptedUnpackingLeavesNoCutTile)
{
    TempFolder folder;
    // 1200 tiles of 64 KiB, numbered row by row: tile 250 is column 50 of row 2. The check below
    // turns this round with y * kPerRow + x to know each file's bytes.
    constexpr int kRows = 12, kPerRow = 100;
    constexpr size_t kSize = 64 * 1024;
    PackBuilder builder;
    for (int i = 0; i < kRows * kPerRow; ++i)
        builder.Data(TileKey{i % kPerRow, i / kPerRow, 9, Satellite}, NumberedBytes(i, kSize));
    builder.Write(kPack);
    // Tiles are written in key order: kill the child at several points of its walk. Once a row
    // past the mark it holds still until the kill, which so comes while it writes or while it
    // waits, however long this process is kept from looking by a busy machine.
    for (int stopRow : {2, 4, 6, 8, 10}) {
        // Opens the pack inside the lambda, so the process that is killed reads through a file of
        // its own.
        auto unpack = [stopRow] {
            auto pack = OpenPack(kPack);
            if (pack)
                UnpackToCacheFolder(*pack, CacheLayout{}, [stopRow](int64_t done, int64_t) {
                    // For row 2 the limit is 300, and with a call every 64 entries the walk holds
                    // at 320, a little into row 3. It loops because pause returns after a handled
                    // signal.
                    while (done > (stopRow + 1) * kPerRow)
                        pause();
                    return true;
                });
        };
        // The first tile of the row: once it is there, the rows before it are complete.
        const std::string mark = "cache/sat/9/" + std::to_string(stopRow) + "/0.jpg";
        ASSERT_TRUE(RunKilledPartWay(unpack, [&](pid_t) { return FileExists(mark); })) << "killed at row " << stopRow;
        int whole = 0;
        for (int y = 0; y < kRows; ++y) {
            const std::string row = "cache/sat/9/" + std::to_string(y);
            for (const DirEntry& entry : ListDirectory(row)) {
                int32_t x;
                if (!IsNumberedName(entry.name, "jpg", &x))
                    continue; // a temporary file cut short by the kill
                // A tile under its final name has to be whole, whenever the kill came.
                EXPECT_EQ(ReadBytes(row + "/" + entry.name), NumberedBytes(y * kPerRow + x, kSize))
                    << row << "/" << entry.name;
                ++whole;
            }
        }
        // Guards against an empty pass: with the mark in row 2, at least the 200 tiles of rows 0
        // and 1 must have been compared.
        EXPECT_GE(whole, stopRow * kPerRow);
        // The next round has to start without tiles, or its mark would be there before the child
        // has written anything.
        std::filesystem::remove_all("cache");
    }
}

TEST(PackAndUnpack, RoundTripRestoresTheTree)
{
    // The source tree: data tiles of all three types, one-colour tiles, markers, empty folders.
    TempFolder source;
    std::map<std::string, std::string> data;
    data["cache/map/10/3/4.png"] = PatternPng();
    data["cache/map/10/3/-1.png"] = SolidPng(0x11, 0x22, 0x33);
    data["cache/map/-2/0/0.png"] = NumberedBytes(5, 700); // does not decode, still a tile
    data["cache/sat/10/3/4.jpg"] = PatternJpeg();
    data["cache/sat/10/3/5.jpg"] = OneBitPng(1, 2, 3, 200); // never uniform as satellite
    data["cache/ovr/10/3/4.png"] = SolidPng(0x10, 0x20, 0x30, 0x80);
    for (const auto& [path, bytes] : data)
        WriteBytes(path, bytes);
    // Kept apart from the data tiles because their bytes do not survive: the pack stores only the
    // colour, and unpacking makes a new PNG of it. They are compared by pixel and not by byte.
    const std::map<std::string, Pixel> uniform = {
        {"cache/map/11/1/1.png", Pixel{0xFF, 0xEE, 0xDD, 255}},
        {"cache/ovr/10/3/5.png", Pixel{0, 0, 0, 0}},
    };
    WriteBytes("cache/map/11/1/1.png", OneBitPng(0xFF, 0xEE, 0xDD, 255));
    WriteBytes("cache/ovr/10/3/5.png", OneBitPng(0, 0, 0));
    const std::vector<std::string> markers = {"cache/map/10/3/9.404", "cache/sat/-2/7/7.404", "cache/ovr/12/0/0.404"};
    for (const std::string& marker : markers)
        WriteBytes(marker, "");
    // Empty folders have to come through as well, since the tree compared at the end lists them.
    MakeParents("cache/map/12/x");   // empty zoom folder
    MakeParents("cache/sat/3/8/x");  // empty row folder
    ASSERT_TRUE(PackCacheFolder("tree.tsp"));
    const std::string packPath = source.Path() + "/tree.tsp";

    auto pack = OpenPack(packPath);
    ASSERT_TRUE(pack);
    size_t entries = 0;
    for (const PackIndex& index : pack->index)
        entries += index.tiles.size();
    // 6 data tiles, 2 one-colour tiles and 3 markers make 11; the empty folders add no entries.
    EXPECT_EQ(entries, data.size() + uniform.size() + markers.size());
    for (const auto& [path, bytes] : data) {
        // "cache/" takes six characters, so the three from position 6 name the type.
        int32_t type = path.compare(6, 3, "sat") == 0 ? Satellite : path.compare(6, 3, "ovr") == 0 ? Hybrid : Map;
        // For "cache/map/10/3/-1.png" the parts are cache, map, 10, 3 and -1.png, which gives
        // column -1, row 3 and zoom 10.
        std::vector<std::string> parts;
        for (auto& piece : std::filesystem::path(path))
            parts.push_back(piece.string());
        int32_t x = 0;
        ASSERT_TRUE(IsNumberedName(parts[4], TypeExtension(type), &x));
        const TileKey key{x, std::stoi(parts[3]), std::stoi(parts[2]), type};
        const PackEntry* entry = PackFindEntry(*pack, key);
        ASSERT_TRUE(entry) << path;
        EXPECT_EQ(entry->length, static_cast<int32_t>(bytes.size())) << path;
        FIBITMAP* fromFile = DecodeAsItsBytesSay(bytes);
        FIBITMAP* fromPack = ReadPackTile(*pack, key);
        // The 700 numbered bytes decode from neither side, so two null bitmaps count as agreement.
        EXPECT_EQ(fromFile != nullptr, fromPack != nullptr) << path;
        if (fromFile && fromPack) {
            EXPECT_TRUE(SamePixels(fromFile, fromPack)) << path;
        }
        for (FIBITMAP* bitmap : {fromFile, fromPack})
            if (bitmap)
                FreeImage_Unload(bitmap);
    }
    FIBITMAP* blank = ReadPackTile(*pack, TileKey{1, 1, 11, Map});
    ExpectOneColour(blank, Pixel{0xFF, 0xEE, 0xDD, 255});
    if (blank)
        FreeImage_Unload(blank);
    EXPECT_TRUE(PackHasMissingMarker(*pack, TileKey{7, 7, -2, Satellite}));

    // Unpacked into an empty program folder.
    TempFolder target;
    // The pack was opened from the first folder and is still read there, while the cache is
    // written into the new current folder.
    ASSERT_TRUE(UnpackToCacheFolder(*pack));
    for (const auto& [path, bytes] : data)
        EXPECT_EQ(ReadBytes(path), bytes) << path;
    for (const auto& [path, colour] : uniform) {
        const std::string bytes = ReadBytes(path);
        // Opaque tiles come back as 103 bytes and the clear one as 116, whatever size the source
        // PNG had.
        EXPECT_EQ(bytes.size(), colour.alpha == 255 ? 103u : 116u) << path;
        FIBITMAP* bitmap = DecodeBytes(bytes, FIF_PNG);
        ExpectOneColour(bitmap, colour);
        if (bitmap)
            FreeImage_Unload(bitmap);
    }
    for (const std::string& marker : markers)
        EXPECT_EQ(FileSizeOf(marker), 0) << marker;
    // The first tree is named by its full path, since the relative "cache" now means the unpacked
    // one.
    std::vector<std::string> expected = TreeOf(source.Path() + "/cache");
    EXPECT_EQ(TreeOf("cache"), expected);
}
