// Bad local state: folders of the cache tree that cannot be read or written, a "cache" that
// is a file, packs and tiles that are folders or pipes, and a full disk. The resolver keeps
// showing what it can read, the workers, the packer, the unpacker and the status image never
// cut a file short or block, nothing already cached is lost, and the commands' operations
// report their failure.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <FreeImage.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "download/download_worker.h"
#include "download/precache.h"
#include "pack/packer.h"
#include "pack/tile_pack.h"
#include "pack/unpacker.h"
#include "support/test_libraries.h"
#include "support/local_state.h"
#include "support/loopback_service.h"
#include "support/pack_builder.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "support/tile_fixtures.h"
#include "store/tile_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool permissionsBind = false;
// A hang guard for what could block on a pipe, far beyond any real duration.
constexpr std::chrono::milliseconds kNoHang{5000};

// The cache of every case: a parent tile, three tiles below it in two rows, a marker.
const TileKey kParent{0, 0, 15, Map};
const TileKey kTileA{0, 0, 14, Map}, kTileB{1, 0, 14, Map}, kTileC{0, 1, 14, Map};
const TileKey kMarked{1, 1, 14, Map};
// Not cached anywhere.
const TileKey kNew{3, 2, 14, Map};

std::string TileA() { return SolidPng(0, 200, 0); }
std::string ParentTile() { return SolidPng(0, 0, 200); }

void MakeCache()
{
    PutTile(kParent, ParentTile());
    PutTile(kTileA, TileA());
    PutTile(kTileB, SolidPng(200, 0, 0));
    PutTile(kTileC, PatternPng());
    PutMarker(kMarked);
}

// Every file below folder with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder = "cache")
{
    std::map<std::string, std::string> files;
    std::error_code ignored;
    for (auto& entry : fs::recursive_directory_iterator(folder, ignored))
        if (entry.is_regular_file())
            files[entry.path().string()] = ReadBytes(entry.path().string());
    return files;
}

// Everything that was there is still there, byte for byte.
::testing::AssertionResult KeptAll(const std::map<std::string, std::string>& before,
                                   const std::map<std::string, std::string>& after)
{
    for (const auto& [path, bytes] : before) {
        auto found = after.find(path);
        if (found == after.end())
            return ::testing::AssertionFailure() << path << " was lost";
        if (found->second != bytes)
            return ::testing::AssertionFailure() << path << " changed";
    }
    return ::testing::AssertionSuccess();
}

size_t Temporaries(const std::string& folder)
{
    size_t count = 0;
    std::error_code ignored;
    for (auto& entry : fs::recursive_directory_iterator(folder, ignored))
        count += entry.path().string().find(".part") != std::string::npos;
    return count;
}

void SetMode(const std::string& path, mode_t mode)
{
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Every folder of the tree read-only, or everything back to normal.
void SetTreeWritable(bool writable)
{
    std::vector<std::string> folders = {"cache"};
    for (auto& entry : fs::recursive_directory_iterator("cache"))
        if (entry.is_directory())
            folders.push_back(entry.path().string());
    for (const std::string& folder : folders)
        SetMode(folder, writable ? 0755 : 0555);
}

// The picture the resolver gives for a key, as the grid asks for it.
Picture Resolve(CTileStore& store, const TileKey& key)
{
    return Picture(store.ResolveTile(key, false));
}

// The workers fetch the keys from a service that has a tile for each; true once every key has
// been reported back (stored, marked or failed).
class Downloads {
public:
    Downloads()
    {
        service.SetHandler([](const ServiceRequest& request) -> std::optional<Answer> {
            if (!request.isTile)
                return std::nullopt;
            return Answer::Tile(ServedBytes(request.key));
        });
        workers.fetchTimeoutMs = 3000;
        workers.Start(store, nullptr, service.Endpoints());
    }
    ~Downloads() { workers.Stop(); }

    static std::string ServedBytes(const TileKey& key) { return SolidPng(uint8_t(key.x * 40), 99, uint8_t(key.y * 40)); }

    bool Fetch(const std::vector<TileKey>& keys)
    {
        for (const TileKey& key : keys)
            store.downloadQueue.Push(key);
        std::vector<TileKey> done;
        const auto limit = Clock::now() + std::chrono::seconds(30); // a hang guard
        while (Clock::now() < limit) {
            TileKey key;
            while (store.completedQueue.Pop(key, false))
                done.push_back(key);
            if (std::all_of(keys.begin(), keys.end(),
                            [&](const TileKey& k) { return std::find(done.begin(), done.end(), k) != done.end(); }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    LoopbackService service;
    CTileStore store;
    CDownloadWorkers workers;
};

// A pack with one tile in each of the cache's rows and a marker.
void WritePackOverTheCache(const std::string& path)
{
    PackBuilder()
        .Data(kTileA, SolidPng(1, 2, 3))
        .Data(kTileC, SolidPng(4, 5, 6))
        .Uniform(kNew, 9, 9, 9, 255)
        .Missing(TileKey{5, 1, 14, Map})
        .Write(path);
}

bool Unpack(const std::string& path)
{
    auto pack = OpenPack(path);
    return pack && UnpackToCacheFolder(*pack);
}

// ---------------------------------------------------------------- unreadable and read-only

TEST(BadLocalState, AnUnreadableRowFolderHidesOnlyItsTiles)
{
    if (!permissionsBind)
        GTEST_SKIP() << "permission bits do not bind for this process";
    TempFolder folder;
    MakeCache();
    const auto before = Snapshot();
    SetMode("cache/map/14/0", 0);
    {
        CTileStore store;
        EXPECT_FALSE(store.TileExists(kTileA));
        EXPECT_TRUE(store.TileExists(kTileC));
        // The enlarged parent stands in for the tile that cannot be read; its neighbours show.
        EXPECT_TRUE(ShowsPicture(Resolve(store, kTileA).get(), Solid(0, 0, 200)));
        EXPECT_TRUE(ShowsPicture(Resolve(store, kTileC).get(), PixelsOf(DecodeBytes(PatternPng(), FIF_PNG))));
    }
    // The packer leaves out what it cannot read and packs the rest.
    ASSERT_TRUE(PackCacheFolder("readable.tsp"));
    {
        auto pack = OpenPack("readable.tsp");
        ASSERT_TRUE(pack);
        EXPECT_FALSE(PackHasTile(*pack, kTileA));
        EXPECT_TRUE(PackHasTile(*pack, kTileC));
        EXPECT_TRUE(PackHasTile(*pack, kParent));
        EXPECT_TRUE(PackHasMissingMarker(*pack, kMarked));
    }
    // Unpacking into the unreadable folder fails.
    WritePackOverTheCache("over.tsp");
    EXPECT_FALSE(Unpack("over.tsp"));
    {
        Downloads downloads;
        ASSERT_TRUE(downloads.Fetch({kTileA, kNew}));
        EXPECT_EQ(ReadBytes(TilePath(kNew)), Downloads::ServedBytes(kNew));
    }
    SetMode("cache/map/14/0", 0755);
    EXPECT_TRUE(KeptAll(before, Snapshot()));
    EXPECT_EQ(Temporaries("cache"), 0u);
}

TEST(BadLocalState, AReadOnlyTreeIsShownAndNothingInItChanges)
{
    if (!permissionsBind)
        GTEST_SKIP() << "permission bits do not bind for this process";
    TempFolder folder;
    MakeCache();
    const auto before = Snapshot();
    SetTreeWritable(false);
    {
        Downloads downloads;
        // A new tile and a newer version of a cached one: neither can be written.
        ASSERT_TRUE(downloads.Fetch({kTileA, kNew}));
        EXPECT_FALSE(FileExists(TilePath(kNew)));
        EXPECT_TRUE(ShowsPicture(Resolve(downloads.store, kTileA).get(), Solid(0, 200, 0)));
    }
    ASSERT_TRUE(PackCacheFolder("all.tsp"));
    {
        auto pack = OpenPack("all.tsp");
        ASSERT_TRUE(pack);
        for (const TileKey& key : {kParent, kTileA, kTileB, kTileC})
            EXPECT_TRUE(PackHasTile(*pack, key));
    }
    WritePackOverTheCache("over.tsp");
    EXPECT_FALSE(Unpack("over.tsp"));
    SetTreeWritable(true);
    EXPECT_TRUE(KeptAll(before, Snapshot()));
    EXPECT_EQ(Snapshot().size(), before.size());
    EXPECT_EQ(Temporaries("cache"), 0u);
}

TEST(BadLocalState, ACacheThatIsAFileIsLeftAlone)
{
    TempFolder folder;
    PutTile(kParent, ParentTile()); // makes the tree, which is then replaced by a file
    fs::remove_all("cache");
    WriteBytes("cache", "not a folder");
    {
        Downloads downloads;
        EXPECT_FALSE(Resolve(downloads.store, kTileA));
        EXPECT_FALSE(downloads.store.TileExists(kTileA));
        ASSERT_TRUE(downloads.Fetch({kTileA, kNew}));
    }
    // An empty pack is all there is to pack; there is nowhere to unpack to.
    ASSERT_TRUE(PackCacheFolder("empty.tsp"));
    EXPECT_EQ(fs::file_size("empty.tsp"), 22u);
    WritePackOverTheCache("over.tsp");
    EXPECT_FALSE(Unpack("over.tsp"));
    EXPECT_EQ(ReadBytes("cache"), "not a folder");
    for (auto& entry : fs::directory_iterator("."))
        EXPECT_TRUE(entry.path().filename() == "cache" || entry.path().extension() == ".tsp") << entry.path();
}

// ---------------------------------------------------------------- packs and tiles that are not files

TEST(BadLocalState, PacksThatAreFoldersOrPipesAreSkippedWithoutWaiting)
{
    TempFolder folder;
    MakeCache();
    ASSERT_TRUE(PackCacheFolder("good.tsp"));
    fs::create_directory("folder.tsp");
    WriteBytes("folder.tsp/inside", "x");
    ASSERT_EQ(mkfifo("pipe.tsp", 0644), 0);
    auto release = [] { ReleasePipe("pipe.tsp"); };

    CTileStore store;
    EXPECT_TRUE(ReturnsWithin([&] { store.LoadPacks(); }, kNoHang, release));
    EXPECT_EQ(store.packs.size(), 1u);
    EXPECT_TRUE(ReturnsWithin([] { EXPECT_FALSE(OpenPack("pipe.tsp")); }, kNoHang, release));
    EXPECT_FALSE(OpenPack("folder.tsp"));
    // Neither can be unpacked; packing over the folder fails and leaves it as it was.
    EXPECT_TRUE(ReturnsWithin([] { EXPECT_FALSE(Unpack("pipe.tsp")); }, kNoHang, release));
    EXPECT_FALSE(Unpack("folder.tsp"));
    EXPECT_FALSE(PackCacheFolder("folder.tsp"));
    EXPECT_EQ(ReadBytes("folder.tsp/inside"), "x");
}

TEST(BadLocalState, TileFilesThatAreFoldersOrPipesCountAsAbsentWithoutWaiting)
{
    TempFolder folder;
    MakeCache();
    fs::remove(TilePath(kTileA));
    fs::create_directory(TilePath(kTileA)); // a folder under a tile's name
    const std::string pipeTile = TilePath(kTileB);
    fs::remove(pipeTile);
    ASSERT_EQ(mkfifo(pipeTile.c_str(), 0644), 0);
    const std::string pipeMarker = MarkerPath(TileKey{5, 1, 14, Map});
    ASSERT_EQ(mkfifo(pipeMarker.c_str(), 0644), 0);
    auto release = [&] {
        ReleasePipe(pipeTile);
        ReleasePipe(pipeMarker);
    };

    CTileStore store;
    EXPECT_TRUE(ReturnsWithin(
        [&] {
            EXPECT_FALSE(store.TileExists(kTileA));
            EXPECT_FALSE(store.TileExists(kTileB));
            EXPECT_FALSE(store.MarkerExists(TileKey{5, 1, 14, Map}));
        },
        kNoHang, release));
    // The resolver shows the enlarged parent in their place.
    for (const TileKey& key : {kTileA, kTileB}) {
        Picture picture;
        EXPECT_TRUE(ReturnsWithin([&] { picture = Resolve(store, key); }, kNoHang, release));
        EXPECT_TRUE(ShowsPicture(picture.get(), Solid(0, 0, 200)));
    }
    // The status image asks about the same files.
    EXPECT_TRUE(ReturnsWithin([&] { store.WriteStatusImage(14, Map); }, kNoHang, release));
    EXPECT_TRUE(ReturnsWithin([] { EXPECT_TRUE(PackCacheFolder("all.tsp")); }, kNoHang, release));
    // Unpacking over them fails at the first that cannot be replaced; it never waits on one.
    WritePackOverTheCache("over.tsp");
    EXPECT_TRUE(ReturnsWithin([] { EXPECT_FALSE(Unpack("over.tsp")); }, kNoHang, release));
    EXPECT_TRUE(fs::is_directory(TilePath(kTileA)));
    PackBuilder().Missing(TileKey{5, 1, 14, Map}).Write("marker.tsp");
    EXPECT_TRUE(ReturnsWithin([] { EXPECT_FALSE(Unpack("marker.tsp")); }, kNoHang, release));
}

// ---------------------------------------------------------------- a full disk

TEST(BadLocalState, AFullDiskCutsNoFileShortAndLosesNothing)
{
    TempFolder folder;
    FullDisk disk("disk");
    ASSERT_EQ(chdir("disk"), 0);
    MakeCache();
    ASSERT_TRUE(PackCacheFolder("old.tsp"));
    CTileStore statusStore;
    statusStore.WriteStatusImage(14, Map);
    WritePackOverTheCache("../over.tsp");
    const auto before = Snapshot(".");
    ASSERT_FALSE(before.at("./Status.png").empty());
    disk.Fill();

    {
        Downloads downloads;
        // A newer version of a cached tile and a new one: neither fits.
        ASSERT_TRUE(downloads.Fetch({kTileA, kTileC, kNew}));
        EXPECT_FALSE(FileExists(TilePath(kNew)));
        EXPECT_TRUE(ShowsPicture(Resolve(downloads.store, kTileA).get(), Solid(0, 200, 0)));
    }
    // The commands' operations report the failure and leave the old files whole.
    EXPECT_FALSE(PackCacheFolder("old.tsp"));
    EXPECT_FALSE(PackCacheFolder("new.tsp"));
    EXPECT_FALSE(FileExists("new.tsp"));
    EXPECT_FALSE(Unpack("old.tsp"));
    EXPECT_FALSE(Unpack("../over.tsp"));
    statusStore.WriteStatusImage(13, Map);
    EXPECT_TRUE(KeptAll(before, Snapshot(".")));
    EXPECT_EQ(Temporaries("."), 0u);

    // With room again, everything works as before.
    disk.Free();
    {
        Downloads downloads;
        ASSERT_TRUE(downloads.Fetch({kNew}));
        EXPECT_EQ(ReadBytes(TilePath(kNew)), Downloads::ServedBytes(kNew));
    }
    EXPECT_TRUE(PackCacheFolder("new.tsp"));
    EXPECT_TRUE(Unpack("../over.tsp"));
    ASSERT_EQ(chdir(".."), 0);
}

TEST(BadLocalState, AFullDiskStopsAPrecacheWhileTheWorkersGoOn)
{
    TempFolder folder;
    FullDisk disk("disk", 8 << 20);
    ASSERT_EQ(chdir("disk"), 0);
    disk.Fill();
    {
        Downloads downloads;
        CTileStore& store = downloads.store;
        CTileQueue& queue = store.downloadQueue;
        const auto over = [&] {
            const auto limit = Clock::now() + std::chrono::seconds(60); // a hang guard
            while (Clock::now() < limit)
                if (queue.precacheState.load() == 0 && queue.IsEmpty() && downloads.workers.Context()->busy.load() == 0)
                    return true;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return false;
        };
        // The window's walk of a zoom level of 256 tiles: it ends at the first tiles that do not
        // fit, with those in flight, and the workers are not stopped.
        ASSERT_TRUE(StartPrecache(MakeZoomLevelJob(store, {}, 13, Map)));
        ASSERT_TRUE(over());
        EXPECT_GT(downloads.service.RequestCount(), 0);
        EXPECT_LT(downloads.service.RequestCount(), 256 / 4);
        EXPECT_NE(queue.precacheStopped.load(), 0);
        EXPECT_EQ(queue.stop.load(), 0);
        EXPECT_GT(store.writeFailures.Count(), 0);

        // With room again, the same walk runs to its end on the same workers.
        disk.Free();
        ASSERT_TRUE(StartPrecache(MakeZoomLevelJob(store, {}, 13, Map)));
        ASSERT_TRUE(over());
        EXPECT_EQ(queue.precacheStopped.load(), 0);
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 16; ++x)
                ASSERT_TRUE(store.TileExists({x, y, 13, Map})) << x << "," << y;
    }
    ASSERT_EQ(chdir(".."), 0);
}

} // namespace

int main(int argc, char** argv)
{
    permissionsBind = EnforceFilePermissions();
    EnterPrivateMounts();
    return RunTestsWithLibraries(argc, argv);
}
