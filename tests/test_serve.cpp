// The tile server over loopback: what it answers for each request path, with which headers
// and validators, in which order it takes the holders of a tile, and how it stands up to
// requests no well-behaved client sends.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "archive/mbtiles_export.h"
#include "archive/pmtiles_export.h"
#include "pack/unpacker.h"
#include "platform/filesystem.h"
#include "serve/serve_address.h"
#include "serve/served_documents.h"
#include "serve/served_request.h"
#include "serve/tile_server.h"
#include "serve/validators.h"
#include "support/http_raw.h"
#include "support/pack_builder.h"
#include "support/tile_fixtures.h"
#include "support/wait.h"
#include "tiles/source_entry.h"

namespace {

// Builds the configured source through AddSources, as a sources.ini would. Its limits are what
// later expectations count on: a finest usual zoom of 5, a maxage of 3 days, and a name and
// attribution holding &, <, > and quotes, which each served document has to escape in its own way.
// Only a map address is given, so it has no satellite or overlay layer.
TileSource Atlas()
{
    std::vector<TileSource> sources;
    std::vector<std::string> problems;
    AddSources("sources.ini",
               {{"atlas", {{"name", "Atlas & <Co>"}, {"map", "http://127.0.0.1:1/{z}/{x}/{y}.png"}, {"maxzoom", "5"},
                           {"maxage", "3"}, {"attribution", "Atlas \"makers\""}}}},
               sources, problems);
    // EXPECT and not ASSERT, because a fatal gtest assertion can only stand in a function that
    // returns void. The return below therefore copes with an empty list, or sources[0] would read
    // past its end.
    EXPECT_EQ(problems, std::vector<std::string>{});
    return sources.empty() ? TileSource{} : sources[0];
}

// A default TileSource is the built-in source, served under the name tilestash. The order matters
// to the catalogue, which lists its layers in the order of the sources it is given.
std::vector<TileSource> BuiltInAndAtlas()
{
    return {TileSource{}, Atlas()};
}

// Tiles of the built-in source, each held where its name says (program zooms: 16 is the
// usual 1, 15 the usual 2, 14 the usual 3).
const TileKey kInTreeAndPack{0, 0, 16, Map};
// Held by two holders with a different picture in each, so the bytes of an answer tell which
// holder was asked first.
const TileKey kInPackAndMbtiles{1, 0, 16, Map};
const TileKey kUniformInPack{0, 1, 16, Map};
const TileKey kInMbtilesAndPmtiles{1, 1, 16, Map};
const TileKey kInPmtilesOnly{3, 3, 14, Map};
// The two marked keys and the one held nowhere all end in a 404, but with different texts: a
// marker records that the tile's server has no such tile, while for kNowhere nothing at all is
// recorded.
const TileKey kMarkedInTree{0, 0, 15, Map};
const TileKey kMarkedInPack{1, 0, 15, Map};
const TileKey kNowhere{2, 2, 15, Map};
const TileKey kSatellite{0, 0, 17, Satellite};
// Zoom 6 (the usual 11): the built-in coverage leaves out its top-left corner.
const TileKey kOutsideCoverage{0, 0, 6, Map};

// Turns a program key into the path a client asks for. Only the zoom is converted: {3, 3, 14} of
// the built-in map becomes /tilestash/map/3/3/3.png, as 17 - 14 = 3. The extension is the caller's
// to match to the layer, since a wrong one makes the path unknown.
std::string Path(const std::string& source, const std::string& layer, const TileKey& key, const std::string& ext)
{
    return "/" + source + "/" + layer + "/" + std::to_string(UsualZoom(key.zoom)) + "/" + std::to_string(key.x) + "/" +
           std::to_string(key.y) + "." + ext;
}

std::string MapPath(const TileKey& key)
{
    return Path("tilestash", "map", key, "png");
}

// A program folder holding the tiles above, the catalogue over it and a server on a free
// loopback port.
class Served : public ::testing::Test {
protected:
    // Puts every file in place first, then builds the catalogue over them, then starts the server
    // over the catalogue. A fatal failure here keeps gtest from running the test's body, so the
    // bodies may use server and client without checking them.
    void SetUp() override
    {
        PutTile(kInTreeAndPack, tree);
        PutMarker(kMarkedInTree);
        PutTile(kSatellite, satellite);
        // Stored although it lies outside the coverage, so that its 404 can only come from the
        // coverage check and not from the tile being absent.
        PutTile(kOutsideCoverage, tree);
        WriteBytes(TilePath(TileKey{0, 0, 17, Map}, SourceLayout("atlas")), atlas);
        // These four keys are the same as those of built-in tiles above, for example {0, 0, 16} is
        // also kInTreeAndPack. Only the atlas's own layout keeps the two sets of files apart.
        for (size_t i = 0; i < 4; ++i)
            WriteBytes(TilePath(kAtlasZoom1[i], SourceLayout("atlas")), atlasZoom1[i]);
        // The pack repeats kInTreeAndPack with another picture, which an answer must never show
        // while the tree holds the tile. It also carries the two kinds of entry that hold no
        // picture of their own: one uniform colour and one missing tile.
        PackBuilder()
            .Data(kInTreeAndPack, packed)
            .Data(kInPackAndMbtiles, packed)
            .Uniform(kUniformInPack, 10, 20, 30, 255)
            .Missing(kMarkedInPack)
            .Write("tiles.tsp");
        // An ASSERT that fails in there only leaves WriteArchives, and SetUp goes on; gtest still
        // skips the test's body, because the fatal failure has been recorded.
        WriteArchives();
        catalog = std::make_unique<CServedCatalog>(BuiltInAndAtlas(), problems);
        server = std::make_unique<CTileServer>(*catalog);
        std::string error;
        ASSERT_TRUE(server->Start(options, error)) << error;
        // Made after Start, since the server may have been given any free port and only knows its
        // number once it listens.
        client = std::make_unique<httplib::Client>("127.0.0.1", server->Port());
    }

    // An MBTiles file and a PMTiles archive written by the program's own exports from
    // sources of the tests'.
    void WriteArchives()
    {
        // Makes a store holding just the given tiles, under a group and layout of its own. Writing
        // them under the layouts of the served sources instead would put them into the tree, and
        // the tree would then answer for tiles that are meant to be found in an archive only.
        const auto scratch = [](const std::string& group, const std::vector<std::pair<TileKey, std::string>>& tiles) {
            TileSource source = Atlas();
            source.group = group;
            source.layout = SourceLayout(group);
            source.maxZoom = 19;
            for (const auto& [key, bytes] : tiles)
                WriteBytes(TilePath(key, source.layout), bytes);
            // Returned by pointer: the temporary that the export calls dereference lives until the
            // end of the whole call, so the store outlasts the export that reads it.
            auto store = std::make_unique<CTileStore>();
            store->UseSource(source);
            return store;
        };
        // Each export gets kInMbtilesAndPmtiles with a different picture, green here and teal in
        // the PMTiles archive, so that the order of the two archives can be seen from outside.
        ASSERT_TRUE(ExportMbtiles(*scratch("one", {{kInPackAndMbtiles, inMbtiles}, {kInMbtilesAndPmtiles, inMbtiles}}),
                                  Map, "held.mbtiles"));
        ASSERT_TRUE(ExportPmtiles(*scratch("two", {{kInMbtilesAndPmtiles, inPmtiles}, {kInPmtilesOnly, inPmtiles}}), Map,
                                  "held.pmtiles"));
    }

    // The result is false when no answer came at all, which differs from an answer with an error
    // status. StopsAndStartsAgain relies on that to see that the server is gone.
    httplib::Result Get(const std::string& path, const httplib::Headers& headers = {})
    {
        return client->Get(path.c_str(), headers);
    }

    // Read by Start within SetUp, so a fixture that wants other bounds has to change it before it
    // calls Served::SetUp.
    ServeOptions options;
    TempFolder folder;
    // The pictures of the holders all differ from each other; giving two of them the same bytes
    // would leave the tests of the holders' order unable to tell them apart.
    const std::string tree = PatternPng();
    const std::string packed = SolidPng(0, 0, 255);
    const std::string inMbtiles = SolidPng(0, 255, 0);
    const std::string inPmtiles = SolidPng(0, 128, 128);
    const std::string satellite = PatternJpeg();
    const std::string atlas = SolidPng(255, 0, 0);
    // The atlas's four tiles of the usual zoom 1, left to right, top to bottom.
    static constexpr TileKey kAtlasZoom1[4] = {{0, 0, 16, Map}, {1, 0, 16, Map}, {0, 1, 16, Map}, {1, 1, 16, Map}};
    // Four different pictures, so that swapped rows or columns show when GDAL puts the zoom
    // together.
    const std::string atlasZoom1[4] = {PatternPng(), SolidPng(200, 100, 50), SolidPng(10, 250, 90), SolidPng(0, 0, 0)};
    std::vector<std::string> problems;
    // The order of these members counts when the fixture is torn down: members go in reverse, so
    // the client goes first, then the server, then the catalogue it was built over, and the folder
    // with the files after them.
    std::unique_ptr<CServedCatalog> catalog;
    std::unique_ptr<CTileServer> server;
    std::unique_ptr<httplib::Client> client;
};

// Runs a shell command and returns what it wrote to its standard output; error output is included
// only if the command itself redirects it. The exit status is dropped and a pipe that cannot be
// opened gives an empty string, so callers judge by the text alone.
std::string RunCommand(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        // fread returns 0 at the end of the output, which ends the loop. The count is passed on to
        // append because the buffer has no terminating NUL and the output may hold any bytes.
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

} // namespace

TEST(ServeAddress, ReadsPortsAndAddresses)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {"0", true, "127.0.0.1", 0},
        {"65535", true, "127.0.0.1", 65535},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"192.168.1.5:8080", true, "192.168.1.5", 8080},
        {"localhost:9000", true, "127.0.0.1", 9000},
        {"[::1]:8080", true, "::1", 8080},
        {"[::]:1", true, "::", 1},
        {"65536", false, "", 0},
        {"-1", false, "", 0},
        {"", false, "", 0},
        {"80a", false, "", 0},
        {"host.example:80", false, "", 0},
        {"::1:80", false, "", 0},
        {"[::1]", false, "", 0},
        {"[::1]80", false, "", 0},
        {"[1.2.3.4]:80", false, "", 0},
        {"1.2.3.4:", false, "", 0},
        {"999999999999999999999", false, "", 0},
    };
    for (const Case& c : cases) {
        ServeAddress address;
        std::string error;
        EXPECT_EQ(ParseServeAddress(c.text, address, error), c.ok) << c.text;
        // What address holds after a refusal is not fixed here; only that an explanation was
        // given.
        if (c.ok) {
            EXPECT_EQ(address.host, c.host) << c.text;
            EXPECT_EQ(address.port, c.port) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
    EXPECT_EQ(UrlHost("::1"), "[::1]");
    EXPECT_EQ(UrlHost("127.0.0.1"), "127.0.0.1");
}

// Checks the step from path to request alone. No tile is stored, so a result of kind Tile says
// that the path is well formed and names a place that exists in a layer, not that the tile is
// held.
TEST(ServedRequests, PathsBecomeLayersAndNumbersOrNothing)
{
    TempFolder folder;
    std::vector<std::string> problems;
    const CServedCatalog catalog(BuiltInAndAtlas(), problems);
    // The source, layer and key columns are compared only for the kinds that carry them. Zooms are
    // converted on the way: /3/5/2.jpg gives x 5, y 2 and program zoom 17 - 3 = 14, and the
    // finest, 19, gives -2. At that zoom the last number is 2^19 - 1 = 524287, so 524288 is
    // refused. 4294967296 is 2^32, which cut to 32 bits would pass for zoom 0.
    struct Case {
        const char* path;
        RequestKind kind;
        const char* source;
        const char* layer;
        TileKey key;
    } cases[] = {
        {"/", RequestKind::Index, "", "", {}},
        {"/wmts/1.0.0/WMTSCapabilities.xml", RequestKind::Capabilities, "", "", {}},
        {"/tilestash/map.json", RequestKind::TileJson, "tilestash", "map", {}},
        {"/atlas/map.json", RequestKind::TileJson, "atlas", "map", {}},
        {"/tilestash/map/0/0/0.png", RequestKind::Tile, "tilestash", "map", {0, 0, 17, Map}},
        {"/tilestash/satellite/3/5/2.jpg", RequestKind::Tile, "tilestash", "satellite", {5, 2, 14, Satellite}},
        {"/tilestash/overlay/1/1/0.png", RequestKind::Tile, "tilestash", "overlay", {1, 0, 16, Hybrid}},
        {"/tilestash/map/19/524287/524287.png", RequestKind::Tile, "tilestash", "map", {524287, 524287, -2, Map}},
        {"/atlas/map/2/3/1.png", RequestKind::Tile, "atlas", "map", {3, 1, 15, Map}},
        // Outside the world, the pyramid or the layer's format.
        {"/tilestash/map/1/2/0.png", RequestKind::Unknown, "", "", {}},
        {"/tilestash/map/1/0/2.png", RequestKind::Unknown, "", "", {}},
        {"/tilestash/map/20/0/0.png", RequestKind::Unknown, "", "", {}},
        {"/tilestash/map/19/524288/0.png", RequestKind::Unknown, "", "", {}},
        {"/tilestash/map/0/0/0.jpg", RequestKind::Unknown, "", "", {}},
        {"/tilestash/satellite/0/0/0.png", RequestKind::Unknown, "", "", {}},
        {"/tilestash/map/0/0/0", RequestKind::Unknown, "", "", {}},
        {"/tilestash/map/0/0/0.png.png", RequestKind::Unknown, "", "", {}},
        // Numbers only in plain decimal.
        {"/tilestash/map/01/0/0.png", RequestKind::Unknown, "", "", {}},
        {"/tilestash/map/1/+1/0.png", RequestKind::Unknown, "", "", {}},
        {"/tilestash/map/1/-1/0.png", RequestKind::Unknown, "", "", {}},
        {"/tilestash/map/1/ 1/0.png", RequestKind::Unknown, "", "", {}},
        {"/tilestash/map/1/1e0/0.png", RequestKind::Unknown, "", "", {}},
        {"/tilestash/map/4294967296/0/0.png", RequestKind::Unknown, "", "", {}},
        {"/tilestash/map/1/99999999999999999999999/0.png", RequestKind::Unknown, "", "", {}},
        // Names only of layers that exist.
        {"/atlas/satellite/0/0/0.jpg", RequestKind::Unknown, "", "", {}},
        {"/atlas/satellite.json", RequestKind::Unknown, "", "", {}},
        {"/nobody/map/0/0/0.png", RequestKind::Unknown, "", "", {}},
        {"/tilestash/Map/0/0/0.png", RequestKind::Unknown, "", "", {}},
        {"/tilestash/.json", RequestKind::Unknown, "", "", {}},
        {"/tilestash.json", RequestKind::Unknown, "", "", {}},
        // Nothing else, however it is spelt.
        {"", RequestKind::Unknown, "", "", {}},
        {"//", RequestKind::Unknown, "", "", {}},
        {"/tilestash/map/0/0/0.png/", RequestKind::Unknown, "", "", {}},
        {"/tilestash/map/0/0/0/0.png", RequestKind::Unknown, "", "", {}},
        {"/tilestash//0/0/0.png", RequestKind::Unknown, "", "", {}},
        {"/../cache/map/17/0/0.png", RequestKind::Unknown, "", "", {}},
        {"/tilestash/map/../../cache/map/17/0/0.png", RequestKind::Unknown, "", "", {}},
        {"/tilestash/map/0/0/../../../../etc/passwd", RequestKind::Unknown, "", "", {}},
        {"/wmts/1.0.0/WMTSCapabilities.xml/", RequestKind::Unknown, "", "", {}},
        {"/cache/map/17/0/0.png", RequestKind::Unknown, "", "", {}},
        {"/tiles.tsp", RequestKind::Unknown, "", "", {}},
    };
    for (const Case& c : cases) {
        const ServedRequest request = ParseRequestPath(c.path, catalog);
        EXPECT_EQ(request.kind, c.kind) << c.path;
        if (c.kind == RequestKind::TileJson || c.kind == RequestKind::Tile) {
            // Fatal, because the next two lines read through the pointer.
            ASSERT_NE(request.layer, nullptr) << c.path;
            EXPECT_EQ(request.layer->source, c.source) << c.path;
            EXPECT_EQ(request.layer->layer, c.layer) << c.path;
        }
        if (c.kind == RequestKind::Tile) {
            EXPECT_EQ(request.key, c.key) << c.path;
        }
    }
    // A path holding a NUL byte is not the same as the path before it.
    EXPECT_EQ(ParseRequestPath(std::string_view("/tilestash/map/0/0/0.png\0x", 26), catalog).kind, RequestKind::Unknown);
}

// The third source has the group tilestash, the name the built-in source is served under. The
// source that comes first keeps the name; the later one gets no layer and one problem that names
// the clash, while the layers of the others are unaffected.
TEST(ServedCatalog, ServesEachLayerOfEachSourceUnderOneNameOnly)
{
    TempFolder folder;
    TileSource clash = Atlas();
    clash.group = "tilestash";
    std::vector<std::string> problems;
    const CServedCatalog catalog({TileSource{}, Atlas(), clash}, problems);
    std::vector<std::string> names;
    for (const ServedLayer& layer : catalog.Layers())
        names.push_back(layer.source + "/" + layer.layer);
    EXPECT_EQ(names, (std::vector<std::string>{"tilestash/map", "tilestash/satellite", "tilestash/overlay", "atlas/map"}));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("tilestash"), std::string::npos) << problems[0];
}

// Asking for one map type drops the other layers but keeps the order of the sources; -1 asks for
// all types. A type that a source lacks is no problem to report: Satellite leaves the atlas
// without any layer and the list of problems empty.
TEST(ServedCatalog, OneMapTypeAloneWhenAsked)
{
    TempFolder folder;
    struct Case {
        int32_t type;
        std::vector<std::string> names;
    } cases[] = {
        {-1, {"atlas/map", "tilestash/map", "tilestash/satellite", "tilestash/overlay"}},
        {Map, {"atlas/map", "tilestash/map"}},
        {Satellite, {"tilestash/satellite"}},
        {Hybrid, {"tilestash/overlay"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<std::string> problems;
        // The source left out comes first: the layers after it still find their own store.
        const CServedCatalog catalog({Atlas(), TileSource{}}, problems, c.type);
        std::vector<std::string> names;
        for (const ServedLayer& layer : catalog.Layers()) {
            names.push_back(layer.source + "/" + layer.layer);
            // Guards the link from a layer back to its source. With Satellite the only layer left
            // belongs to the second source, so going by the layer's position in the list would
            // give the atlas.
            EXPECT_EQ(catalog.SourceOf(layer).group, layer.source == "atlas" ? "atlas" : "");
        }
        EXPECT_EQ(names, c.names);
        EXPECT_TRUE(problems.empty());
    }
}

// Besides the fixed dates, the loop writes and reads back about 24,000 moments from around 1900 to
// around 2099, past both ends of a signed 32-bit count of seconds. Its step is three days and 3607
// seconds, so the time of day moves on by an hour and seven seconds each turn and is tried along
// with the dates.
TEST(Validators, HttpDatesInEveryFormAndNothingElse)
{
    // The dates sit where calendar arithmetic tends to slip: 29 February 2000 exists, as 2000 is a
    // leap year, while 28 February 2100 is the last of its month. The second before 1970 needs
    // division that rounds down, or it would land on the wrong day.
    EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(HttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(HttpDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
    EXPECT_EQ(HttpDate(4107542399), "Sun, 28 Feb 2100 23:59:59 GMT");
    EXPECT_EQ(HttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
    // Every day of a few centuries reads back as itself.
    for (int64_t t = -86400LL * 365 * 70; t < 86400LL * 365 * 130; t += 86400 * 3 + 3607)
        ASSERT_EQ(ParseHttpDate(HttpDate(t)), t) << HttpDate(t);
    // The first three texts are one moment in the three forms HTTP allows, the second with a
    // two-digit year that has to be read as 1994. Anything a form does not fit gives no value at
    // all, never a nearby date: a zone other than GMT, missing seconds, day 32, hour 24, a
    // five-digit year.
    struct Case {
        const char* text;
        std::optional<int64_t> seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"  Sun, 06 Nov 1994 08:49:37 GMT  ", 784111777},
        {"Thu, 01 Jan 2037 00:00:00 GMT", 2114380800},
        {"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"Sun, 06 Nvm 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 19944 08:49:37 GMT", std::nullopt},
        {"784111777", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseHttpDate(c.text), c.seconds) << c.text;
}

// A null pointer stands for a header that was not sent. If-None-Match may list several tags, a W/
// before a tag makes no difference, and * matches any version, but a tag without its quotes
// matches nothing.
TEST(Validators, ConditionalRequestsHoldOnlyForTheVersionTheyName)
{
    const char* etag = "\"f1-2-3\"";
    // The boundary for If-Modified-Since: the same second or a later one still holds, one second
    // earlier does not, and a date that cannot be read is as good as none.
    const int64_t modified = 784111777;
    struct Case {
        const char* ifNoneMatch;
        const char* ifModifiedSince;
        bool stillValid;
    } cases[] = {
        {nullptr, nullptr, false},
        {"\"f1-2-3\"", nullptr, true},
        {"W/\"f1-2-3\"", nullptr, true},
        {"\"other\", \"f1-2-3\"", nullptr, true},
        {"\"other\",\"f1-2-3\" ", nullptr, true},
        {"*", nullptr, true},
        {"\"f1-2-4\"", nullptr, false},
        {"f1-2-3", nullptr, false},
        {"", nullptr, false},
        {nullptr, "Sun, 06 Nov 1994 08:49:37 GMT", true},
        {nullptr, "Sun, 06 Nov 1994 08:49:38 GMT", true},
        {nullptr, "Sun, 06 Nov 1994 08:49:36 GMT", false},
        {nullptr, "yesterday", false},
        // The tag decides when both are given.
        {"\"other\"", "Sun, 06 Nov 1994 08:49:37 GMT", false},
        {"\"f1-2-3\"", "Sun, 06 Nov 1994 08:49:36 GMT", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StillValid(c.ifNoneMatch, c.ifModifiedSince, etag, modified), c.stillValid)
            << (c.ifNoneMatch ? c.ifNoneMatch : "-") << " / " << (c.ifModifiedSince ? c.ifModifiedSince : "-");
}

// Fixes the order tree, pack, MBTiles, PMTiles: each key held twice is answered with the picture
// of the earlier holder. It also tells the reasons for a 404 apart by their text, which is part of
// what clients see, so a change of wording has to be made here too.
TEST_F(Served, TilesComeFromTheFirstHolderInTheViewsOrder)
{
    std::string uniform;
    // The same colour as the pack's uniform entry, with red in the lowest byte: 10, 20, 30 and
    // then the alpha of 255. The expected picture is built from the colour because the pack was
    // given no picture bytes for this tile.
    ASSERT_TRUE(UniformEntryBytes(Map, 10 | 20 << 8 | 30 << 16 | 255 << 24, uniform));
    struct Case {
        std::string path;
        int status;
        std::string body;
        const char* type;
    } cases[] = {
        {MapPath(kInTreeAndPack), 200, tree, "image/png"},
        {MapPath(kInPackAndMbtiles), 200, packed, "image/png"},
        {MapPath(kUniformInPack), 200, uniform, "image/png"},
        {MapPath(kInMbtilesAndPmtiles), 200, inMbtiles, "image/png"},
        {MapPath(kInPmtilesOnly), 200, inPmtiles, "image/png"},
        {Path("tilestash", "satellite", kSatellite, "jpg"), 200, satellite, "image/jpeg"},
        {Path("atlas", "map", {0, 0, 17, Map}, "png"), 200, atlas, "image/png"},
        {MapPath(kMarkedInTree), 404, "the tile's server has no such tile\n", "text/plain; charset=utf-8"},
        {MapPath(kMarkedInPack), 404, "the tile's server has no such tile\n", "text/plain; charset=utf-8"},
        {MapPath(kNowhere), 404, "tile not held\n", "text/plain; charset=utf-8"},
        {MapPath(kOutsideCoverage), 404, "outside what the source serves\n", "text/plain; charset=utf-8"},
        // The atlas source serves nothing finer than its usual zoom 5, nor the built-in's tiles.
        {Path("atlas", "map", {0, 0, 11, Map}, "png"), 404, "outside what the source serves\n", "text/plain; charset=utf-8"},
        {Path("atlas", "map", kMarkedInTree, "png"), 404, "tile not held\n", "text/plain; charset=utf-8"},
        {"/tilestash/map/0/0/0.jpg", 404, "not found\n", "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        const httplib::Result got = Get(c.path);
        ASSERT_TRUE(got) << c.path;
        EXPECT_EQ(got->status, c.status) << c.path;
        // Compared inside EXPECT_TRUE, so that a mismatch prints the path and the size and not the
        // raw bytes of two pictures.
        EXPECT_TRUE(got->body == c.body) << c.path << ": " << got->body.size() << " bytes";
        EXPECT_EQ(got->get_header_value("Content-Type"), c.type) << c.path;
    }
    // A tile stored later shows at once, in front of the pack.
    PutTile(kInPackAndMbtiles, tree);
    // The table above got this tile from the pack. Neither the server nor the catalogue has been
    // made anew since, so the tree has to be looked at for each request and not just once at the
    // start.
    EXPECT_TRUE(Get(MapPath(kInPackAndMbtiles))->body == tree);
}

TEST_F(Served, TilesCarryValidatorsAndTheSourcesMaxAge)
{
    const httplib::Result tile = Get(MapPath(kInTreeAndPack));
    ASSERT_TRUE(tile);
    const std::string etag = tile->get_header_value("ETag");
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(etag.back(), '"');
    int64_t seconds = 0;
    // For a tile in the tree the date is the modification time of its file, in whole seconds as
    // HTTP dates are.
    ASSERT_TRUE(FileModifiedTime(TilePath(kInTreeAndPack), seconds));
    EXPECT_EQ(tile->get_header_value("Last-Modified"), HttpDate(seconds));
    // The built-in source's tiles never go stale; the atlas keeps them three days.
    EXPECT_EQ(tile->get_header_value("Cache-Control"), "public, max-age=31536000");
    // The source's maxage counts days while the header counts seconds: 3 * 86400 = 259200.
    EXPECT_EQ(Get(Path("atlas", "map", {0, 0, 17, Map}, "png"))->get_header_value("Cache-Control"),
              "public, max-age=259200");
    EXPECT_EQ(tile->get_header_value("Access-Control-Allow-Origin"), "*");
    // Every holder gives its tiles tags of their own, the same each time they are asked.
    std::set<std::string> tags;
    // One key for each way of holding a tile: a file, a picture in the pack, a uniform entry, an
    // MBTiles row and a PMTiles entry. The repeated request shows that a tag does not change
    // between requests, without which no conditional request could ever be answered with 304.
    for (const TileKey& key : {kInTreeAndPack, kInPackAndMbtiles, kUniformInPack, kInMbtilesAndPmtiles, kInPmtilesOnly}) {
        const std::string first = Get(MapPath(key))->get_header_value("ETag");
        EXPECT_EQ(Get(MapPath(key))->get_header_value("ETag"), first);
        tags.insert(first);
    }
    EXPECT_EQ(tags.size(), 5u);
    // HEAD: the same headers, no body.
    const httplib::Result head = client->Head(MapPath(kInTreeAndPack).c_str());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("ETag"), etag);
    // The length a GET would have, although no byte of the body follows.
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(tree.size()));
    EXPECT_TRUE(head->body.empty());
}

// Sends the conditional headers from a client other than the library the rest uses. It needs curl
// on the path: without it the output is empty and the first comparison already fails.
TEST_F(Served, ConditionalRequestsFromCurl)
{
    const std::string url = server->BaseUrl() + MapPath(kInTreeAndPack);
    const std::string etag = Get(MapPath(kInTreeAndPack))->get_header_value("ETag");
    const std::string modified = Get(MapPath(kInTreeAndPack))->get_header_value("Last-Modified");
    const auto status = [&](const std::string& options) {
        return RunCommand("curl -s -o /dev/null -w '%{http_code}' " + options + " '" + url + "'");
    };
    EXPECT_EQ(status(""), "200");
    EXPECT_EQ(status("-H 'If-None-Match: " + etag + "'"), "304");
    EXPECT_EQ(status("-H 'If-None-Match: \"another\", " + etag + "'"), "304");
    EXPECT_EQ(status("-H 'If-None-Match: \"another\"'"), "200");
    // With -z curl sends the date as If-Modified-Since. The tile's own date gives 304; the one of
    // 1994 is older than the file, so the tile is sent in full.
    EXPECT_EQ(status("-z '" + modified + "'"), "304");
    EXPECT_EQ(status("-z 'Sun, 06 Nov 1994 08:49:37 GMT'"), "200");
    // The 304 names the same validators and nothing of the body.
    const std::string headers =
        RunCommand("curl -s -D - -o /dev/null -H 'If-None-Match: " + etag + "' '" + url + "'");
    EXPECT_NE(headers.find("ETag: " + etag), std::string::npos) << headers;
    EXPECT_EQ(headers.find("Content-Type: image/png"), std::string::npos) << headers;
    // A new version of the tile: the old tag no longer holds.
    WriteFileWhole(TilePath(kInTreeAndPack), atlas.data(), atlas.size());
    // Nothing waits for the clock between the two versions, so the tag has to change even when
    // both were written within the same second and Last-Modified stays as it was.
    EXPECT_EQ(status("-H 'If-None-Match: " + etag + "'"), "200");
    EXPECT_NE(Get(MapPath(kInTreeAndPack))->get_header_value("ETag"), etag);
}

TEST_F(Served, ConnectionsStayOpenForTheNextRequest)
{
    // Left without the empty line that ends the headers, so that each use below can add headers of
    // its own before closing them.
    const std::string get = "GET " + MapPath(kInTreeAndPack) + " HTTP/1.1\r\nHost: x\r\n";
    // Three requests on one connection, one with a body nobody asked for; the last one closes.
    const std::string answer = Exchange(server->Port(), get + "\r\n" + get + "Content-Length: 5\r\n\r\nhello" + get +
                                                            "Connection: close\r\n\r\n");
    // The body of the second request has to be read and dropped. If its five bytes stayed on the
    // connection, the third request would begin with helloGET and only two answers of 200 would be
    // counted.
    size_t answers = 0;
    for (size_t at = answer.find("HTTP/1.1 200 OK"); at != std::string::npos; at = answer.find("HTTP/1.1 200 OK", at + 1))
        ++answers;
    EXPECT_EQ(answers, 3u) << answer.substr(0, 300);
    // The first and the last find agree only if the text occurs no more than once, so the answers
    // before the last do not announce a close.
    EXPECT_EQ(answer.find("Connection: close"), answer.rfind("Connection: close"));
}

// BREW stands for a method that HTTP does not define; it is treated like the known ones. Each
// request brings a body of three bytes, so refusing must also work when there is something left to
// read.
TEST_F(Served, OnlyGetAndHeadAreAnswered)
{
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "BREW"}) {
        const std::string answer = Exchange(server->Port(), std::string(method) + " " + MapPath(kInTreeAndPack) +
                                                                " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                                                "Connection: close\r\n\r\nabc");
        EXPECT_EQ(StatusOf(answer), 405) << method << ": " << answer;
        EXPECT_NE(answer.find("Allow: GET, HEAD"), std::string::npos) << method;
    }
    // PUT and DELETE named this very tile, so the file and its bytes are checked after all methods
    // have been tried.
    EXPECT_TRUE(FileExists(TilePath(kInTreeAndPack)));
    EXPECT_TRUE(Get(MapPath(kInTreeAndPack))->body == tree);
}

// Small bounds, so that a handful of connections reaches them.
class ServedWithinBounds : public Served {
protected:
    // The options are set before the base's SetUp, which starts the server with them. Two threads,
    // sixteen places and one second of idleness are small enough for a few clients to outnumber
    // the threads or fill the places, and for the waits to stay short.
    void SetUp() override
    {
        options.maxConnections = 16;
        options.idleSeconds = 1;
        options.threads = 2;
        Served::SetUp();
    }
};

TEST_F(ServedWithinBounds, HostileRequestsReachNoFileAndLeaveTheServerServing)
{
    // Files beside and above the tree that a path joined into a file name would reach.
    WriteBytes("secret.txt", "secret");
    // Sent as raw bytes, because an HTTP client might tidy the dots or escapes before sending. The
    // large numbers are chosen to wrap: 2^64 + 1 and 2^32 + 1 would both become 1 if cut short,
    // and /tilestash/map/1/1/0.png is a tile that the pack holds, so a wrapped number would show
    // as a 200.
    const std::vector<std::string> paths = {
        "/../secret.txt",
        "/tilestash/map/../../secret.txt",
        "/tilestash/map/17/0/../../../../secret.txt",
        "/tilestash/map/0/0/%2e%2e%2f%2e%2e%2fsecret.txt",
        "/%2e%2e/%2e%2e/secret.txt",
        "/tilestash/map/0/0/0.png%00.txt",
        "/tilestash/map/0/0/0.png/../../../../secret.txt",
        "/cache/map/17/0/0.png",
        "/tiles.tsp",
        "/held.mbtiles",
        "/tilestash/map/1/18446744073709551617/0.png",
        "/tilestash/map/1/4294967297/0.png",
        "/tilestash/map/-1/0/0.png",
        "/tilestash/map/2147483648/0/0.png",
        "/tilestash/map/1/0/" + std::string(3000, '9') + ".png",
        "/" + std::string(3000, 'a') + "/map/0/0/0.png",
        "//etc/passwd",
        "/tilestash%2fmap%2f16%2f0%2f0.png",
    };
    for (const std::string& path : paths) {
        const std::string answer = Exchange(server->Port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(StatusOf(answer), 404) << path << ": " << answer.substr(0, 200);
        // Several of these paths contain the word themselves, so this also requires that the 404
        // does not repeat the path.
        EXPECT_EQ(answer.find("secret"), std::string::npos) << path;
    }
    // Request lines and headers that do not fit, and lines that are no HTTP at all.
    const std::string longLine = "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // Either status will do: the line may be refused as too long an address or as too large a
    // header.
    const int longStatus = StatusOf(Exchange(server->Port(), longLine));
    EXPECT_TRUE(longStatus == 414 || longStatus == 431) << longStatus;
    std::string manyHeaders = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 5000; ++i)
        manyHeaders += "X-" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
    // Each header is short, but the 5000 together come to 148,890 bytes, so it is their number or
    // their sum that has to be bounded, not just the length of one line.
    EXPECT_EQ(StatusOf(Exchange(server->Port(), manyHeaders + "\r\n")), 431);
    // The lengths are given wherever the bytes hold a NUL, at which a string made from the plain
    // literal would end.
    for (const std::string& junk : {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
                                    std::string("GET\r\n\r\n"), std::string("GET / HTTP/9.9\r\nHost: x\r\n\r\n"),
                                    std::string(100000, '\n'), std::string("GET /\0/ HTTP/1.1\r\n\r\n", 20)}) {
        const std::string answer = Exchange(server->Port(), junk);
        // Closing without a word is as acceptable as an error status; what must not come is a
        // success.
        EXPECT_TRUE(answer.empty() || StatusOf(answer) >= 400) << answer.substr(0, 100);
    }
    // A query is no part of the path.
    EXPECT_TRUE(Get(MapPath(kInTreeAndPack) + "?../../secret.txt")->body == tree);
}

TEST_F(ServedWithinBounds, SlowClientsAreClosedAndDoNotHoldUpOthers)
{
    // Clients that stop part-way through their request line, their headers, or before reading.
    std::vector<int> slow;
    // Three clients against two threads: if a thread were tied to a connection until its request
    // was complete, none would be left for the twenty requests below. The last client sends
    // nothing at all, which the empty text stands for.
    for (const char* part : {"GET /tilestash/map/1/0/0.png HT", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", ""}) {
        slow.push_back(ConnectLoopback(server->Port()));
        ASSERT_GE(slow.back(), 0);
        ASSERT_TRUE(SendAll(slow.back(), part));
    }
    // Meanwhile others are answered, one connection after another.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(StatusOf(Exchange(server->Port(), "GET " + MapPath(kInTreeAndPack) +
                                                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
                  200);
    // Checked after the others have been served, so the slow clients were not closed by this side:
    // it is the server's idle limit that ends them. The descriptors belong to the test and still
    // have to be closed here.
    for (int fd : slow) {
        EXPECT_TRUE(ClosedByPeer(fd));
        close(fd);
    }
}

TEST_F(ServedWithinBounds, ConnectionsBeyondTheBoundWaitTheirTurn)
{
    // Every place taken by a client that sends nothing.
    std::vector<int> idle;
    for (unsigned i = 0; i < options.maxConnections; ++i) {
        idle.push_back(ConnectLoopback(server->Port()));
        ASSERT_GE(idle.back(), 0);
    }
    // A connect can succeed as soon as the system has queued the connection, before the server has
    // taken it on. Without this wait the clients below might get places that are meant to be full.
    ASSERT_TRUE(WaitFor([&] { return server->OpenConnections() == options.maxConnections; }));
    // More clients ask meanwhile: they are not taken on while the places are full, and are
    // answered once the idle ones have been closed.
    std::vector<std::thread> waiting;
    // done counts every client that finished, answered only those that got a 200. The watching
    // thread ends on done, so that a wrong answer fails the test and does not leave that thread
    // running for ever.
    std::atomic<int> answered{0}, done{0};
    std::atomic<bool> withinBound{true};
    for (int i = 0; i < 8; ++i)
        waiting.emplace_back([&] {
            const std::string answer = Exchange(
                server->Port(), "GET " + MapPath(kInTreeAndPack) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            if (StatusOf(answer) == 200)
                ++answered;
            ++done;
        });
    // Looks at the number of open connections every 5 ms while the clients wait, so the bound is
    // checked during the change from idle clients to waiting ones and not just at its end.
    std::thread watch([&] {
        while (done.load() < 8) {
            if (server->OpenConnections() > options.maxConnections)
                withinBound = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Nothing here gives up a place by itself: each idle client is closed by the server after its
    // second of silence, and the freed places go to the waiting ones.
    for (int fd : idle) {
        EXPECT_TRUE(ClosedByPeer(fd));
        close(fd);
    }
    // The threads use variables of this function by reference, so all of them are joined before it
    // returns and before the counts are read.
    for (std::thread& t : waiting)
        t.join();
    watch.join();
    EXPECT_EQ(answered.load(), 8);
    EXPECT_TRUE(withinBound.load());
}

// 200 clients with 20 requests each make 4000 answers that all have to be right. The results are
// gathered in one counter, so that a failure is reported once and not by each thread.
TEST_F(Served, ManyClientsAtOnceEachGetTheirTiles)
{
    constexpr int kClients = 200, kRequests = 20;
    std::vector<std::thread> clients;
    std::atomic<int> right{0};
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            httplib::Client mine("127.0.0.1", server->Port());
            mine.set_keep_alive(true);
            for (int r = 0; r < kRequests; ++r) {
                // Neighbouring clients, and successive requests of one client, alternate between a
                // file in the tree and a row of the MBTiles file: client 0 starts with the
                // archive, client 1 with the tree. An answer given to the wrong connection would
                // thus bring the wrong picture.
                const TileKey key = (c + r) % 2 ? kInTreeAndPack : kInMbtilesAndPmtiles;
                const httplib::Result got = mine.Get(MapPath(key).c_str());
                if (got && got->status == 200 && got->body == (key == kInTreeAndPack ? tree : inMbtiles))
                    ++right;
            }
        });
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(right.load(), kClients * kRequests);
}

TEST_F(Served, StopsAndStartsAgain)
{
    // Read before Stop and put into the options for the second start, since the fixture's client
    // stays bound to this port and a free one picked anew would leave it without a server.
    const uint16_t port = server->Port();
    server->Stop();
    EXPECT_FALSE(server->Serving());
    EXPECT_FALSE(Get(MapPath(kInTreeAndPack)));
    options.address.port = port;
    std::string error;
    ASSERT_TRUE(server->Start(options, error)) << error;
    EXPECT_TRUE(Get(MapPath(kInTreeAndPack))->body == tree);
    // A second server cannot have the same port.
    CTileServer second(*catalog);
    // The first server is still listening on the port in options, so this start has to fail, and
    // the message has to name the port that was taken.
    EXPECT_FALSE(second.Start(options, error));
    EXPECT_NE(error.find(std::to_string(port)), std::string::npos) << error;
}

TEST_F(Served, DocumentsNameEveryLayerAndTheAddressAskedFor)
{
    const httplib::Result json = Get("/atlas/map.json");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->status, 200);
    EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");
    const std::string base = server->BaseUrl();
    // The same name takes different forms in the documents: in JSON & and < stay as they are and
    // only the quotes are escaped, while the XML and HTML further down need &amp; and &lt;.
    for (const std::string& part : {std::string("\"tilejson\": \"3.0.0\""), std::string("\"name\": \"Atlas & <Co> (map)\""),
                                    std::string("\"attribution\": \"Atlas \\\"makers\\\"\""),
                                    "\"tiles\": [\"" + base + "/atlas/map/{z}/{x}/{y}.png\"]", std::string("\"minzoom\": 0"),
                                    std::string("\"maxzoom\": 5"), std::string("\"scheme\": \"xyz\""),
                                    std::string("\"bounds\": [-180, -85.0511287798066, 180, 85.0511287798066]")})
        EXPECT_NE(json->body.find(part), std::string::npos) << part << " in\n" << json->body;
    // The built-in source's satellite layer is JPEG; its zooms go down to the finest.
    const std::string satellite = Get("/tilestash/satellite.json")->body;
    EXPECT_NE(satellite.find(base + "/tilestash/satellite/{z}/{x}/{y}.jpg"), std::string::npos) << satellite;
    EXPECT_NE(satellite.find("\"maxzoom\": 19"), std::string::npos) << satellite;
    // The address the client used, when it is a plain host and port; the server's own otherwise.
    EXPECT_NE(Get("/atlas/map.json", {{"Host", "tiles.example:81"}})->body.find("http://tiles.example:81/atlas/map/"),
              std::string::npos);
    // The text of the Host header goes into addresses within the documents. One that holds quotes
    // or angle brackets is no plain host, so the server's own address takes its place.
    EXPECT_NE(Get("/atlas/map.json", {{"Host", "a\"b<c>"}})->body.find(base + "/atlas/map/"), std::string::npos);

    const httplib::Result capabilities = Get(kCapabilitiesPath);
    ASSERT_TRUE(capabilities);
    EXPECT_EQ(capabilities->get_header_value("Content-Type"), "application/xml");
    // 524288 is 2^19, the number of columns at the finest usual zoom, so the shared matrix set has
    // to reach down to 19.
    for (const std::string& part :
         {std::string("<ows:Identifier>tilestash/map</ows:Identifier>"), std::string("<ows:Identifier>tilestash/satellite</ows:Identifier>"),
          std::string("<ows:Identifier>tilestash/overlay</ows:Identifier>"), std::string("<ows:Identifier>atlas/map</ows:Identifier>"),
          std::string("<ows:Title>Atlas &amp; &lt;Co&gt; (map)</ows:Title>"),
          "template=\"" + base + "/tilestash/satellite/{TileMatrix}/{TileCol}/{TileRow}.jpg\"",
          std::string("<Format>image/jpeg</Format>"), std::string("<ows:Identifier>WebMercatorQuad</ows:Identifier>"),
          std::string("<MatrixWidth>524288</MatrixWidth>"),
          // The atlas goes to zoom 5, the whole world at each.
          std::string("<ows:Identifier>WebMercatorQuad-5</ows:Identifier>")})
        EXPECT_NE(capabilities->body.find(part), std::string::npos) << part;
    // The atlas goes to zoom 5, the whole world at each, in a matrix set that ends there.
    const size_t atlasStart = capabilities->body.find("<ows:Identifier>atlas/map</ows:Identifier>");
    // Cuts out the part from the atlas's identifier to the end of its layer. Searched in the whole
    // document, the texts below could be found in a layer of the built-in source, and the last
    // check would fail on its finer zooms.
    const std::string atlasLayer = capabilities->body.substr(atlasStart, capabilities->body.find("</Layer>", atlasStart) - atlasStart);
    EXPECT_NE(atlasLayer.find("<TileMatrixSet>WebMercatorQuad-5</TileMatrixSet>"), std::string::npos) << atlasLayer;
    // At zoom 5 there are 2^5 = 32 rows and columns, so the last of each is 31.
    EXPECT_NE(atlasLayer.find("<TileMatrixLimits><TileMatrix>5</TileMatrix><MinTileRow>0</MinTileRow><MaxTileRow>31</MaxTileRow>"
                              "<MinTileCol>0</MinTileCol><MaxTileCol>31</MaxTileCol></TileMatrixLimits>"),
              std::string::npos)
        << atlasLayer;
    EXPECT_EQ(atlasLayer.find("<TileMatrix>6</TileMatrix>"), std::string::npos) << atlasLayer;

    const httplib::Result index = Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
    for (const char* part : {"/tilestash/map.json", "/tilestash/satellite.json", "/tilestash/overlay.json", "/atlas/map.json",
                             "Atlas &amp; &lt;Co&gt;", "/wmts/1.0.0/WMTSCapabilities.xml"})
        EXPECT_NE(index->body.find(part), std::string::npos) << part;
}

// The zooms passed here are the usual ones. Both ends of a range are included, so the end grows as
// (max + 1) * 2 - 1 from one level to the next: from 1335 at zoom 11 to 1336 * 4 - 1 = 5343 at
// zoom 13, while the start goes from 144 to 576.
TEST(ServedRanges, TheBuiltInCoverageGrowsWithEveryFinerLevel)
{
    ServedRange range;
    // Zoom 7 of the program (the usual 10) is the whole world; zoom 6 the rectangles around
    // the land; each level below doubles them.
    ASSERT_TRUE(ServedTileRange(TileSource{}, Map, 10, range));
    EXPECT_EQ(range.minX, 0);
    EXPECT_EQ(range.maxY, 1023);
    ASSERT_TRUE(ServedTileRange(TileSource{}, Map, 11, range));
    EXPECT_EQ(range.minY, 144);
    EXPECT_EQ(range.maxY, 1335);
    ASSERT_TRUE(ServedTileRange(TileSource{}, Map, 13, range));
    EXPECT_EQ(range.minY, 144 * 4);
    EXPECT_EQ(range.maxY, 1336 * 4 - 1);
    // No range at all is given past the finest zoom of the source, 19 for the built-in one and 5
    // for the atlas, nor for a map type the source does not have.
    EXPECT_FALSE(ServedTileRange(TileSource{}, Map, 20, range));
    EXPECT_FALSE(ServedTileRange(Atlas(), Map, 6, range));
    EXPECT_FALSE(ServedTileRange(Atlas(), Satellite, 1, range));
}

namespace {

// Every pixel of a 256 x 256 square of a picture GDAL wrote, counted from the top left,
// against the tile decoded from its own bytes.
::testing::AssertionResult SameAsTile(FIBITMAP* picture, int left, int top, const std::string& tile)
{
    // Decoded afresh from the bytes that were stored, so the comparison does not depend on how
    // GDAL compressed its own file.
    Picture decoded(DecodeBytes(tile, FIF_PNG));
    if (!picture || !decoded)
        return ::testing::AssertionFailure() << "no picture";
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            // Alpha is left out of the comparison, as the pictures are read from GDAL with three
            // colour bands. The first pixel that differs ends the search and is named with its
            // place in the whole picture.
            const Pixel want = PixelAt(decoded.get(), x, y), have = PixelAt(picture, left + x, top + y);
            if (want.blue != have.blue || want.green != have.green || want.red != have.red)
                return ::testing::AssertionFailure() << "pixel (" << left + x << ", " << top + y << ") is " << have
                                                     << ", the tile's " << want;
        }
    return ::testing::AssertionSuccess();
}

} // namespace

TEST_F(Served, GdalReadsTheCapabilitiesAndTheTilesAsTheCacheHoldsThem)
{
    // Whatever GDAL keeps of tiles stays in the test's folder.
    const std::string kGdal = "GDAL_DEFAULT_WMS_CACHE_PATH='" + folder.Path() + "/gdal' ";
    const std::string capabilities = server->BaseUrl() + kCapabilitiesPath;
    const std::string info = RunCommand(kGdal + "gdalinfo 'WMTS:" + capabilities + "' 2>&1");
    for (const char* layer : {"tilestash/map", "tilestash/satellite", "tilestash/overlay", "atlas/map"})
        EXPECT_NE(info.find(std::string("layer=") + layer), std::string::npos) << layer << " in\n" << info;
    const std::string atlasInfo = RunCommand(kGdal + "gdalinfo 'WMTS:" + capabilities + ",layer=atlas/map' 2>&1");
    // 32 tiles of 256 pixels make 8192, so GDAL has taken zoom 5 as the finest from the
    // capabilities.
    EXPECT_NE(atlasInfo.find("Size is 8192, 8192"), std::string::npos) << atlasInfo; // zoom 5
    EXPECT_NE(atlasInfo.find("Pseudo-Mercator"), std::string::npos) << atlasInfo;

    // The whole world at zoom 1, through the capabilities and through a description of the
    // plain tile paths.
    WriteBytes("xyz.xml", "<GDAL_WMS><Service name=\"TMS\"><ServerUrl>" + server->BaseUrl() +
                              "/atlas/map/${z}/${x}/${y}.png</ServerUrl></Service>"
                              "<DataWindow><UpperLeftX>-20037508.34</UpperLeftX><UpperLeftY>20037508.34</UpperLeftY>"
                              "<LowerRightX>20037508.34</LowerRightX><LowerRightY>-20037508.34</LowerRightY>"
                              "<TileLevel>1</TileLevel><TileCountX>1</TileCountX><TileCountY>1</TileCountY>"
                              "<YOrigin>top</YOrigin></DataWindow><Projection>EPSG:3857</Projection>"
                              "<BlockSizeX>256</BlockSizeX><BlockSizeY>256</BlockSizeY><BandsCount>3</BandsCount>"
                              "</GDAL_WMS>");
    // 512 pixels are exactly the two by two tiles of zoom 1, so each pixel can be compared as
    // stored, without any scaling between.
    const std::string wmts = RunCommand(kGdal + "gdal_translate -q -of PNG -outsize 512 512 'WMTS:" + capabilities +
                                        ",layer=atlas/map' wmts.png 2>&1");
    const std::string xyz = RunCommand(kGdal + "gdal_translate -q -of PNG xyz.xml xyz.png 2>&1");
    for (const char* written : {"wmts.png", "xyz.png"}) {
        Picture picture(DecodeBytes(ReadBytes(written), FIF_PNG));
        // Both commands' output is printed with the failure, as their exit statuses are not kept.
        ASSERT_TRUE(picture) << written << ": " << wmts << xyz;
        ASSERT_EQ(FreeImage_GetWidth(picture.get()), 512u) << written;
        // Walks the tiles in the order of atlasZoom1: i % 2 is the column and i / 2 the row, so
        // tile 2 starts at left 0, top 256.
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(SameAsTile(picture.get(), (i % 2) * 256, (i / 2) * 256, atlasZoom1[i])) << written << " tile " << i;
    }
}
