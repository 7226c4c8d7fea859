/*
 * Checks how ini groups become tile sources, and what URLs, cache paths and coverage those sources
 * then give. Name and value pairs go through AddSources, which appends to the caller's lists of
 * sources and problems; the TileSource that results is asked for its URL, path and covered tiles,
 * after ForScreen where the screen's pixel ratio matters. A default TileSource is the built-in
 * service and serves as the reference in several tests. Tile keys carry program zooms, which fall
 * as detail rises: 17 is the world in one tile, -2 the finest zoom a source may name.
 */
#include <gtest/gtest.h>

#include "download/download_worker.h"
#include "tiles/source_entry.h"
#include "tiles/tile_source.h"

namespace {

// Runs one group through AddSources, as a settings file would be, and hands back the source it
// makes. The default group "g" is where the "sources/g" folders expected further down come from.
TileSource Configured(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& group = "g")
{
    std::vector<TileSource> sources;
    std::vector<std::string> problems;
    AddSources("sources.ini", {{group, fields}}, sources, problems);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. Comparing with an empty list prints the messages themselves on failure.
    EXPECT_EQ(problems, std::vector<std::string>{});
    // A refused entry leaves the list empty, so indexing it would be undefined; the test goes on
    // with a default source instead, the failure being recorded already.
    return sources.empty() ? TileSource{} : sources[0];
}

} // namespace

// Expands templates directly, without a source. For column 3, row 5 at usual zoom 3, {-y} counts
// rows from the south: 8 - 1 - 5 = 2. {q} takes one digit per zoom level, the column's bit plus
// twice the row's, highest bit first: columns 011 and rows 101 give 2, 1, 3.
TEST(TileSources, TemplateExpansion)
{
    // With two names the expected hosts follow the sum of column and row modulo 2: (0,0) gives a,
    // (1,0) gives b and (1,1) gives a again. The same tile thus keeps the same host.
    const std::vector<std::string> two = {"a", "b"};
    struct Case {
        const char* urlTemplate;
        TileKey key; // program zoom: usual zoom = 17 - zoom
        const char* url;
    } cases[] = {
        {"http://h/{z}/{x}/{y}.png", {3, 5, 14, Map}, "http://h/3/3/5.png"},
        {"http://h/{z}/{x}/{-y}.png", {3, 5, 14, Map}, "http://h/3/3/2.png"},
        {"http://h/{z}/{x}/{-y}.png", {0, 0, 17, Map}, "http://h/0/0/0.png"},
        {"http://h/t/{q}.jpeg?g=1", {3, 5, 14, Satellite}, "http://h/t/213.jpeg?g=1"},
        {"http://h/t/{q}", {0, 0, 17, Satellite}, "http://h/t/"},
        {"http://h/t/{q}", {1, 0, 16, Satellite}, "http://h/t/1"},
        {"http://{s}.h/{z}/{x}/{y}", {0, 0, 16, Map}, "http://a.h/1/0/0"},
        {"http://{s}.h/{z}/{x}/{y}", {1, 0, 16, Map}, "http://b.h/1/1/0"},
        {"http://{s}.h/{z}/{x}/{y}", {1, 1, 16, Map}, "http://a.h/1/1/1"},
        {"http://h/{z}/{x}/{y}", {524287, 524287, -2, Map}, "http://h/19/524287/524287"},
        {"http://h/{z}/{x}/{-y}", {0, 0, -2, Map}, "http://h/19/0/524287"},
        // Not a field: left as written.
        {"http://h/{z}/{x}/{y}{", {1, 2, 15, Map}, "http://h/2/1/2{"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExpandTemplate(c.urlTemplate, c.key, two), c.url) << c.urlTemplate;
    EXPECT_EQ(ExpandTemplate("http://h/{q}", {0, 0, -2, Map}, two), "http://h/" + std::string(19, '0'));
}

TEST(TileSources, ScreensOfRatioTwoAskForTheLargeTilesAndKeepThemApart)
{
    // Column and row differ so that a swap shows. URLs name usual zoom, column, row (3/3/5), while
    // cache paths name program zoom, row, column (14/5/3).
    const TileKey key{3, 5, 14, Map};
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        // Any denser screen counts, not just a ratio of 2: the case of 1.5 expects the @2x tiles
        // too.
        double ratio;
        const char* url;
        const char* tilePath;
        const char* packFolder;
        // The side at which a tile is shown, not the one it is served at: tiles of 512 pixels give
        // 256 at ratio 1 and 512 at ratio 2.
        int32_t pictureSide;
    } cases[] = {
        // {r}: the normal tiles on a normal screen, the @2x tiles, kept apart, on a denser one.
        {{{"map", "http://h/{z}/{x}/{y}{r}.png"}}, 1.0, "http://h/3/3/5.png", "sources/g/cache/map/14/5/3.png",
         "sources/g", 256},
        {{{"map", "http://h/{z}/{x}/{y}{r}.png"}}, 2.0, "http://h/3/3/5@2x.png",
         "sources/g@2x/cache/map/14/5/3.png", "sources/g@2x", 512},
        {{{"map", "http://h/{z}/{x}/{y}{r}.png"}}, 1.5, "http://h/3/3/5@2x.png",
         "sources/g@2x/cache/map/14/5/3.png", "sources/g@2x", 512},
        // Large tiles only: the same tiles everywhere, reduced on a normal screen.
        {{{"map", "http://h/{z}/{x}/{y}.png"}, {"tilesize", "512"}}, 1.0, "http://h/3/3/5.png",
         "sources/g/cache/map/14/5/3.png", "sources/g", 256},
        {{{"map", "http://h/{z}/{x}/{y}.png"}, {"tilesize", "512"}}, 2.0, "http://h/3/3/5.png",
         "sources/g/cache/map/14/5/3.png", "sources/g", 512},
        // A source of normal tiles alone is the same on every screen.
        {{{"map", "http://h/{z}/{x}/{y}.png"}, {"tilesize", "256"}}, 2.0, "http://h/3/3/5.png",
         "sources/g/cache/map/14/5/3.png", "sources/g", 256},
    };
    for (const Case& c : cases) {
        const TileSource source = Configured(c.fields);
        const TileSource shown = ForScreen(source, c.ratio);
        // Takes the template for the trace from the first field, so each case must list its
        // template first.
        SCOPED_TRACE(std::string(c.fields[0].second) + " at " + std::to_string(c.ratio));
        EXPECT_EQ(SourceTileUrl(shown, key, ServiceEndpoints()), c.url);
        EXPECT_EQ(TilePath(key, shown.layout), c.tilePath);
        // Packs are kept apart along with the cache tree; tiles of two sizes under one folder
        // would answer for the same key.
        EXPECT_EQ(shown.layout.packFolder, c.packFolder);
        EXPECT_EQ(shown.pictureSide, c.pictureSide);
        // The group stays "g" even where the folder becomes "sources/g@2x", so the source can
        // still be recognised by it on any screen.
        EXPECT_EQ(shown.group, source.group);
    }
    // The built-in service keeps its own tiles, URLs and cache on every screen.
    const TileSource builtIn = ForScreen(TileSource{}, 2.0);
    EXPECT_EQ(SourceTileUrl(builtIn, key, ServiceEndpoints()), SourceTileUrl(TileSource{}, key, ServiceEndpoints()));
    EXPECT_EQ(TilePath(key, builtIn.layout), TilePath(key));
    EXPECT_EQ(builtIn.pictureSide, 256);
}

TEST(TileSources, CachePathsFollowTheLayout)
{
    // A default layout gives the same path as leaving the layout out, which is the built-in
    // service's own tree.
    EXPECT_EQ(TilePath({5, 3, 14, Satellite}, CacheLayout{}), TilePath({5, 3, 14, Satellite}));
    // Each layer gets its format in a different way: the map from .png, the overlay from .jpg, and
    // the satellite layer, whose template has no extension, from that layer's default of JPEG.
    const TileSource atlas = Configured({{"map", "http://h/{z}/{x}/{y}.png"}, {"satellite", "http://h/{q}"},
                                       {"overlay", "http://h/o/{z}/{x}/{y}.jpg"}},
                                      "atlas-2");
    EXPECT_EQ(atlas.layout.packFolder, "sources/atlas-2");
    EXPECT_EQ(TilePath({5, 3, 14, Map}, atlas.layout), "sources/atlas-2/cache/map/14/3/5.png");
    EXPECT_EQ(TilePath({5, 3, 14, Satellite}, atlas.layout), "sources/atlas-2/cache/sat/14/3/5.jpg");
    // The zoom folder is the program zoom as it stands, so the finest levels get a negative name.
    EXPECT_EQ(TilePath({5, 3, -2, Hybrid}, atlas.layout), "sources/atlas-2/cache/ovr/-2/3/5.jpg");
    // A marker's extension does not depend on the layer's format; only the folders are shared with
    // the tile.
    EXPECT_EQ(MarkerPath({5, 3, 14, Hybrid}, atlas.layout), "sources/atlas-2/cache/ovr/14/3/5.404");
    // Listed from the outermost inwards, each folder the parent of the next, so creating them in
    // this order works from nothing.
    EXPECT_EQ(CacheFolders({5, 3, 14, Map}, atlas.layout),
              (std::vector<std::string>{"sources", "sources/atlas-2", "sources/atlas-2/cache", "sources/atlas-2/cache/map",
                                        "sources/atlas-2/cache/map/14", "sources/atlas-2/cache/map/14/3"}));
    EXPECT_EQ(CacheFolders({5, 3, -2, Satellite}, CacheLayout{}),
              (std::vector<std::string>{"cache", "cache/sat", "cache/sat/-2", "cache/sat/-2/3"}));

    // The format field wins over the templates' extensions.
    const TileSource jpg = Configured({{"map", "http://h/{z}/{x}/{y}.png"}, {"format", "JPG"}});
    // The value "JPG" is matched without regard to case, and the file still gets the lower-case
    // extension.
    EXPECT_EQ(TilePath({0, 0, 17, Map}, jpg.layout), "sources/g/cache/map/17/0/0.jpg");
    EXPECT_EQ(jpg.layout.Format(Map), TileFormat::Jpeg);
}

TEST(TileSources, LayersZoomsAndBounds)
{
    const TileSource builtIn;
    for (int32_t type : {Map, Satellite, Hybrid})
        EXPECT_TRUE(HasLayer(builtIn, type));
    // Without bounds of its own the built-in service follows the program's coverage table, so both
    // calls must agree.
    EXPECT_EQ(SourceCovers(builtIn, 0, 0, 6), IsCovered(0, 0, 6));
    EXPECT_EQ(SourceRects(builtIn, 6).size(), 40u);

    // Usual zooms 2 to 4 (program zooms 15 to 13), a box over middle Europe.
    const TileSource europe = Configured({{"map", "http://h/{z}/{x}/{y}.png"}, {"minzoom", "2"}, {"maxzoom", " 4"},
                                          {"bounds", "-10, 40, 10, 60"}});
    // A layer exists just where the group gave a template for it; here that is the map alone.
    EXPECT_TRUE(HasLayer(europe, Map));
    EXPECT_FALSE(HasLayer(europe, Satellite));
    EXPECT_FALSE(HasLayer(europe, Hybrid));
    struct Case {
        int32_t x, y, zoom;
        bool covered;
    } cases[] = {
        {1, 1, 15, true},  {2, 1, 15, true},  {0, 1, 15, false}, {3, 1, 15, false}, {1, 0, 15, false},
        {1, 2, 15, false}, {0, 0, 16, false}, {0, 0, 17, false}, {7, 4, 12, false}, {7, 4, 13, true},
        {3, 2, 14, true},  {-1, 1, 15, false},
    };
    // At usual zoom 2 a column is 90 degrees wide: -10 lies at 170 / 90, column 1, and 10 at 190 /
    // 90, column 2. Latitudes 40 to 60 both fall in row 1, which reaches from the equator to about
    // 66.5 degrees. The tile (7,4) is covered at program zoom 13 but refused at 12, which is usual
    // zoom 5 and past maxzoom.
    for (const Case& c : cases)
        EXPECT_EQ(SourceCovers(europe, c.x, c.y, c.zoom), c.covered) << c.x << "," << c.y << " at " << c.zoom;
    ASSERT_EQ(SourceRects(europe, 15).size(), 1u);
    const CoverageRect rect = SourceRects(europe, 15)[0];
    // The rectangle's ends are inclusive: columns 1 to 2 and the single row 1, matching the tiles
    // accepted above.
    EXPECT_EQ((std::vector<int32_t>{rect.zoom, rect.minX, rect.minY, rect.maxX, rect.maxY}),
              (std::vector<int32_t>{15, 1, 1, 2, 1}));
    // Usual zoom 1 lies below minzoom and usual zoom 5 above maxzoom; outside the range there is
    // no rectangle at all, not an empty one.
    EXPECT_TRUE(SourceRects(europe, 16).empty());
    EXPECT_TRUE(SourceRects(europe, 12).empty());

    // A bound on a tile's edge does not reach into the tile beyond it.
    const TileSource east = Configured({{"map", "http://h/{z}/{x}/{y}"}, {"bounds", "0,0,90,45"}});
    // At usual zoom 1 the world is two by two tiles that meet at longitude 0 and latitude 0. The
    // box starts on both edges and runs east and north, so it touches columns 0 and row 1 without
    // entering them, leaving (1,0) alone.
    EXPECT_FALSE(SourceCovers(east, 0, 0, 16));
    EXPECT_TRUE(SourceCovers(east, 1, 0, 16));
    EXPECT_FALSE(SourceCovers(east, 1, 1, 16));
    // The ends of the zoom range a source may name, usual zoom 0 and 19 (program zooms 17 and
    // -2), each alone and together; their refused neighbours are among the bad entries.
    const struct {
        const char *minZoom, *maxZoom;
        // The order turns round: minzoom gives the larger program zoom, so "0" to "19" becomes 17
        // down to -2.
        int32_t coarsest, finest; // program zooms
    } ends[] = {{"0", "0", 17, 17}, {"19", "19", -2, -2}, {"0", "19", 17, -2}};
    for (const auto& end : ends) {
        SCOPED_TRACE(testing::Message() << "zooms " << end.minZoom << " to " << end.maxZoom);
        const TileSource ranged =
            Configured({{"map", "http://h/{z}/{x}/{y}"}, {"minzoom", end.minZoom}, {"maxzoom", end.maxZoom}});
        // Tile (0,0) is there at each of the allowed zooms and no bounds are set, so a refusal one
        // step outside can come from the zoom range alone.
        EXPECT_TRUE(SourceCovers(ranged, 0, 0, end.coarsest));
        EXPECT_TRUE(SourceCovers(ranged, 0, 0, end.finest));
        EXPECT_FALSE(SourceCovers(ranged, 0, 0, end.coarsest + 1));
        EXPECT_FALSE(SourceCovers(ranged, 0, 0, end.finest - 1));
    }
    // Unbounded: the whole world at every zoom from 0 to 19.
    const TileSource world = Configured({{"map", "http://h/{z}/{x}/{y}"}});
    EXPECT_TRUE(SourceCovers(world, 0, 0, 17));
    EXPECT_TRUE(SourceCovers(world, 524287, 524287, -2));
    // Usual zoom 19 has 2^19 = 524288 rows, numbered from 0, so this row is the first one past the
    // end.
    EXPECT_FALSE(SourceCovers(world, 0, 524288, -2));
    EXPECT_FALSE(SourceCovers(world, 0, 0, -3));
}

// Reads two groups in one call, then a second file into the same lists, as the settings of several
// files are gathered.
TEST(TileSources, GoodEntries)
{
    std::vector<TileSource> sources;
    std::vector<std::string> problems;
    AddSources("/home/u/.config/Tilestash/sources.ini",
               {{"atlas", {{"name", "Open map"}, {"map", "https://{s}.t.example/{z}/{x}/{y}.png"},
                         {"subdomains", "a,b, c"}, {"attribution", " (c) contributors "}}},
                {"tms", {{"satellite", "http://h/{z}/{x}/{-y}.png"}}}},
               sources, problems);
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].name, "Open map");
    // Blanks around a list's items are dropped, as they are at the ends of the attribution below.
    EXPECT_EQ(sources[0].subdomains, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(sources[0].attribution, "(c) contributors");
    EXPECT_EQ(sources[0].minZoom, 0);
    EXPECT_EQ(sources[0].maxZoom, 19);
    EXPECT_FALSE(sources[0].bounded);
    EXPECT_EQ(sources[1].name, "tms"); // the group when no name is given
    // The template's .png decides here, although a satellite layer without an extension would be
    // JPEG.
    EXPECT_EQ(sources[1].layout.Format(Satellite), TileFormat::Png);

    // A group read from an earlier file stays; the later one is left out.
    AddSources("/opt/tilestash/sources.ini", {{"atlas", {{"map", "http://other/{q}"}}}}, sources, problems);
    // The lists carry over from the first call, and that is how AddSources knows the group is
    // taken. The later entry is dropped whole, not merged field by field, so the first template
    // must survive.
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].templates[Map], "https://{s}.t.example/{z}/{x}/{y}.png");
    EXPECT_EQ(problems, (std::vector<std::string>{"/opt/tilestash/sources.ini: [atlas]: a source of this group was "
                                                  "read before; this one is left out"}));
}

// One case per rule an entry can break. A number too large to hold, such as 99999999999, is
// reported as no whole number, while 20 is read and then refused for its range. A source without
// any layer is reported under map, a field it never had.
TEST(TileSources, BadEntriesAreLeftOutWithOneMessage)
{
    const std::string xyz = "http://h/{z}/{x}/{y}.png";
    struct Case {
        std::string group;
        std::vector<std::pair<std::string, std::string>> fields;
        // Written without the "s.ini: " in front and, for most cases, without the closing words,
        // which the loop adds.
        std::string message;
    } cases[] = {
        {"a", {{"map", xyz}, {"colour", "red"}}, "[a] colour: unknown field"},
        {"a", {{"map", "http://h/{z}/{x}.png"}}, "[a] map: the template needs {x}, {y} and {z}, or {q}"},
        {"a", {{"overlay", "http://h/{x}/{y}"}}, "[a] overlay: the template needs {x}, {y} and {z}, or {q}"},
        {"a", {{"map", "http://h/{z}/{x}/{y}/{w}"}}, "[a] map: unknown template field {w}"},
        {"a", {{"map", xyz}, {"tilesize", "384"}}, "[a] tilesize: tilesize must be 256 or 512 (pixels)"},
        {"a", {{"map", xyz}, {"tilesize", "2x"}}, "[a] tilesize: tilesize must be 256 or 512 (pixels)"},
        {"a", {{"map", "http://h/{z}/{x}/{y}{r}.png"}, {"tilesize", "512"}},
         "[a] tilesize: {r} asks for tiles of twice the size, and tiles of 512 pixels are the larger size already"},
        {"a", {{"map", "http://h/{z}/{x}/{y"}}, "[a] map: a '{' is not closed"},
        {"a", {{"map", "file:///etc/{z}/{x}/{y}"}}, "[a] map: the template must begin with http:// or https://"},
        {"a", {{"map", "http://h/{z}/{x} /{y}"}}, "[a] map: the template holds a space or a control character"},
        {"a", {{"map", "http://{s}.h/{z}/{x}/{y}"}}, "[a] map: {s} needs subdomains"},
        {"a", {{"map", xyz}, {"subdomains", "a,,b"}}, "[a] subdomains: \"\" is not a host name"},
        {"a", {{"map", xyz}, {"subdomains", "a/b"}}, "[a] subdomains: \"a/b\" is not a host name"},
        {"a", {{"map", xyz}, {"maxzoom", "20"}}, "[a] maxzoom: the zoom must lie from 0 to 19"},
        {"a", {{"map", xyz}, {"minzoom", "-1"}}, "[a] minzoom: the zoom must lie from 0 to 19"},
        {"a", {{"map", xyz}, {"maxzoom", "1x"}}, "[a] maxzoom: \"1x\" is not a whole number"},
        {"a", {{"map", xyz}, {"maxzoom", "99999999999"}}, "[a] maxzoom: \"99999999999\" is not a whole number"},
        {"a", {{"map", xyz}, {"minzoom", "5"}, {"maxzoom", "4"}}, "[a] minzoom: minzoom lies above maxzoom"},
        {"a", {{"map", xyz}, {"bounds", "1,2,x,4"}}, "[a] bounds: \"x\" is not a number"},
        {"a", {{"map", xyz}, {"bounds", "1,2,nan,4"}}, "[a] bounds: \"nan\" is not a number"},
        {"a", {{"map", xyz}, {"bounds", "1,2,3"}},
         "[a] bounds: bounds are west,south,east,north in degrees, west below east and south below north"},
        {"a", {{"map", xyz}, {"bounds", "10,0,5,20"}},
         "[a] bounds: bounds are west,south,east,north in degrees, west below east and south below north"},
        {"a", {{"map", xyz}, {"bounds", "-181,0,5,20"}},
         "[a] bounds: bounds are west,south,east,north in degrees, west below east and south below north"},
        {"a", {{"map", xyz}, {"format", "gif"}}, "[a] format: the format must be png or jpg"},
        {"a", {{"name", "nothing"}}, "[a] map: the source has no layer: map, satellite or overlay"},
        {"my source", {{"map", xyz}},
         "[my source]: the group name may hold only letters, digits, '-' and '_'; the source is left out"},
        {"../up", {{"map", xyz}},
         "[../up]: the group name may hold only letters, digits, '-' and '_'; the source is left out"},
        {"", {{"map", xyz}}, "[]: the group name may hold only letters, digits, '-' and '_'; the source is left out"},
    };
    for (const Case& c : cases) {
        // Fresh lists for each case: AddSources appends and refuses a group it has met, so "good"
        // would be turned away from the second case on.
        std::vector<TileSource> sources;
        std::vector<std::string> problems;
        // A good source beside the bad one is kept.
        AddSources("s.ini", {{c.group, c.fields}, {"good", {{"map", xyz}}}}, sources, problems);
        std::string expected = "s.ini: " + c.message;
        // Messages about the group's name already say that the source is left out; the others get
        // the common ending here.
        if (expected.find("left out") == std::string::npos)
            expected += "; the source is left out";
        // Comparing the whole list also proves that a bad entry gives one message, and that the
        // good one beside it gives none.
        EXPECT_EQ(problems, std::vector<std::string>{expected}) << c.message;
        ASSERT_EQ(sources.size(), 1u) << c.message;
        EXPECT_EQ(sources[0].group, "good");
    }
}

// An archive serves a single layer, the map unless the layer field says otherwise. Its format
// follows that layer's default, PNG for the map and JPEG for satellite, until a format field
// overrides it, as the overlay case does.
TEST(TileSources, ASourceMayNameAnArchiveInPlaceOfTemplates)
{
    const std::string url = "https://tiles.example/world.pmtiles";
    struct Good {
        std::vector<std::pair<std::string, std::string>> fields;
        int32_t layer;
        TileFormat format;
    } good[] = {
        {{{"pmtiles", url}}, Map, TileFormat::Png},
        {{{"pmtiles", "http://127.0.0.1:8080/a.pmtiles"}, {"layer", "satellite"}}, Satellite, TileFormat::Jpeg},
        {{{"pmtiles", url}, {"layer", "overlay"}, {"format", "jpg"}}, Hybrid, TileFormat::Jpeg},
    };
    for (const Good& c : good) {
        std::vector<TileSource> sources;
        std::vector<std::string> problems;
        AddSources("s.ini", {{"world", c.fields}}, sources, problems);
        ASSERT_EQ(sources.size(), 1u) << problems[0];
        // The URL is compared with the first field, so a new case must put pmtiles first.
        EXPECT_EQ(sources[0].archiveUrl, c.fields[0].second);
        for (int32_t type = 0; type < kMapTypeCount; ++type)
            EXPECT_EQ(HasLayer(sources[0], type), type == c.layer) << type;
        EXPECT_EQ(sources[0].layout.Format(c.layer), c.format);
        // Asked for by the archive's URL, where the source serves the tile.
        EXPECT_EQ(SourceTileUrl(sources[0], {-1, 0, 16, c.layer}, ServiceEndpoints()), c.fields[0].second);
        // Picks some layer other than the archive's own; a layer the source lacks gives an empty
        // URL, not the archive's.
        EXPECT_EQ(SourceTileUrl(sources[0], {0, 0, 16, c.layer == Map ? Satellite : Map}, ServiceEndpoints()), "");
    }
    struct Bad {
        std::vector<std::pair<std::string, std::string>> fields;
        // Holds the part after the group; the file, the group and the ending are the same for all
        // of these cases and are added below.
        std::string message;
    } bad[] = {
        {{{"pmtiles", "ftp://h/a.pmtiles"}}, "pmtiles: the archive's URL must begin with http:// or https://"},
        {{{"pmtiles", "http://h/a b.pmtiles"}}, "pmtiles: the archive's URL holds a space or a control character"},
        {{{"pmtiles", "http://h/{z}.pmtiles"}}, "pmtiles: the archive's URL names one file and takes no template fields"},
        {{{"pmtiles", url}, {"map", "http://h/{z}/{x}/{y}.png"}},
         "pmtiles: a source is read either from an archive or by URL templates, not both"},
        {{{"pmtiles", url}, {"layer", "roads"}}, "layer: the layer must be map, satellite or overlay"},
        {{{"map", "http://h/{z}/{x}/{y}.png"}, {"layer", "map"}},
         "layer: layer names the layer of a pmtiles archive, and there is none"},
    };
    for (const Bad& c : bad) {
        std::vector<TileSource> sources;
        std::vector<std::string> problems;
        AddSources("s.ini", {{"world", c.fields}}, sources, problems);
        // No good source stands beside the bad one here, so nothing at all may be added.
        EXPECT_TRUE(sources.empty()) << c.message;
        EXPECT_EQ(problems, std::vector<std::string>{"s.ini: [world] " + c.message + "; the source is left out"});
    }
}
