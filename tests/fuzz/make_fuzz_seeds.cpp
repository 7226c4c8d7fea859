// Writes the seed corpora of the fuzz targets: valid packs and tiles of every kind.
// Usage: make_fuzz_seeds <folder>; each target's seeds go to <folder>/<target>/.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <FreeImage.h>

#include "archive/pmtiles_export.h"
#include "pack/tile_pack.h"
#include "support/bomb_pictures.h"
#include "support/mbtiles_fixtures.h"
#include "support/pack_builder.h"
#include "support/pictures.h"

namespace {

void Seed(const std::filesystem::path& folder, const std::string& name, const std::string& bytes)
{
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string SmallPng(uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255)
{
    FIBITMAP* bitmap = MakeBitmap(8, 8, a == 255 ? 24 : 32, b, g, r, a);
    std::string bytes = EncodeBitmap(bitmap, FIF_PNG);
    FreeImage_Unload(bitmap);
    return bytes;
}

// A seed of fuzz_store_answer: flags, status, zoom, x, y, then the body.
std::string AnswerSeed(uint8_t flags, int status, int zoom, int32_t x, int32_t y, const std::string& body)
{
    std::string bytes;
    bytes += static_cast<char>(flags);
    bytes += static_cast<char>(status & 0xFF);
    bytes += static_cast<char>(status >> 8 & 0xFF);
    bytes += static_cast<char>(zoom + 3);
    for (int32_t v : {x, y})
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>(static_cast<uint32_t>(v) >> (8 * i) & 0xFF);
    return bytes + body;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    FreeImage_Initialise(FALSE);
    const std::filesystem::path root = argv[1];

    std::vector<std::pair<std::string, std::string>> packs = {
        {"empty.tsp", PackBuilder().Bytes()},
        {"mixed.tsp", PackBuilder()
                          .Data({1, 2, 14, Map}, SmallPng(1, 2, 3))
                          .Data({0, 0, -2, Hybrid}, SmallPng(10, 20, 30, 0))
                          .Data({3, 2, 14, Satellite}, SolidJpeg(40, 120, 200))
                          .Uniform({5, 2, 14, Map}, 0x40, 0x80, 0xC0, 0xFF)
                          .Uniform({6, 2, 14, Hybrid}, 0, 0, 0, 0)
                          .Missing({-1, -1, -1, Satellite})
                          .Bytes()},
        {"tile.tsp", PackBuilder().Data({0, 0, 17, Map}, SolidPng(9, 9, 9)).Bytes()},
    };
    for (const auto& [name, bytes] : packs) {
        Seed(root / "fuzz_open_pack", name, bytes);
        Seed(root / "fuzz_unpack", name, bytes);
    }

    // Archives of one tile, of a run and shared bytes, and of a satellite layer.
    const std::filesystem::path archives = root / "fuzz_open_pmtiles";
    std::filesystem::create_directories(archives);
    const struct {
        const char* name;
        int32_t type;
        std::vector<std::pair<TileKey, std::string>> tiles;
    } archiveSeeds[] = {
        {"one.pmtiles", Map, {{{0, 0, 17, Map}, SmallPng(1, 2, 3)}}},
        {"runs.pmtiles",
         Map,
         {{{0, 0, 16, Map}, SmallPng(4, 5, 6)},
          {{0, 1, 16, Map}, SmallPng(4, 5, 6)},
          {{1, 1, 16, Map}, SmallPng(7, 8, 9)},
          {{1, 0, 16, Map}, SmallPng(4, 5, 6)},
          {{5, 9, 13, Map}, SmallPng(1, 1, 1)}}},
        {"satellite.pmtiles", Satellite, {{{3, 2, 14, Satellite}, SolidJpeg(40, 120, 200)}}},
    };
    for (const auto& seed : archiveSeeds) {
        const std::string path = (archives / seed.name).string();
        std::filesystem::remove(path);
        PmtilesWriter writer;
        writer.Open(path);
        for (const auto& [key, bytes] : seed.tiles)
            writer.AddTile(key, bytes);
        writer.Finish(seed.type, TileSource());
    }
    // The same read by parts from a server, and one whose root does not fit beside the header,
    // so that its tiles lie behind leaves: over half of usual zoom 8, every third place left
    // empty, each tile one of a few hundred small ones at random, stored once each.
    const std::filesystem::path remote = root / "fuzz_read_remote_archive";
    std::filesystem::create_directories(remote);
    for (const auto& seed : archiveSeeds)
        std::filesystem::copy_file(archives / seed.name, remote / seed.name,
                                   std::filesystem::copy_options::overwrite_existing);
    {
        std::vector<TileKey> keys;
        for (int32_t y = 0; y < 128; ++y)
            for (int32_t x = 0; x < 256; ++x)
                if ((x + y) % 3 != 0)
                    keys.push_back({x, y, 9, Map});
        PmtilesWriter writer;
        writer.Order(keys);
        const std::string path = (remote / "leaves.pmtiles").string();
        std::filesystem::remove(path);
        writer.Open(path);
        uint32_t random = 1;
        for (const TileKey& key : keys) {
            random = random * 1103515245 + 12345;
            writer.AddTile(key, "tile " + std::to_string(random >> 24));
        }
        writer.Finish(Map, TileSource());
    }

    // Stored tiles for the resolver, after the byte that picks the map type and the place.
    const std::filesystem::path tiles = root / "fuzz_resolve_tile";
    const uint8_t hybridWithSatellite = 3, parent = 4;
    Seed(tiles, "map.bin", std::string(1, Map) + SolidPng(200, 100, 50));
    Seed(tiles, "map-parent.bin", std::string(1, Map | parent) + SolidPng(1, 2, 3));
    Seed(tiles, "satellite.bin", std::string(1, Satellite) + SolidJpeg(40, 120, 200));
    Seed(tiles, "overlay.bin", std::string(1, Hybrid) + SolidPng(10, 20, 30, 0));
    Seed(tiles, "hybrid-jpeg.bin", std::string(1, hybridWithSatellite | parent) + SolidJpeg(9, 8, 7));
    Seed(tiles, "small.bin", std::string(1, Map) + SmallPng(1, 2, 3));

    // Answers as the worker classifies them: tiles of each type, a PNG where a satellite tile
    // belongs, HTML pages, empty and tiny bodies, no body with 404, 403, 500 or no status.
    const std::filesystem::path answers = root / "fuzz_store_answer";
    const uint8_t body = 4, cached = 8, marked = 16;
    const std::string png = SolidPng(200, 100, 50);
    Seed(answers, "map.bin", AnswerSeed(Map | body, 200, 14, 3, 5, png));
    Seed(answers, "map-wrapped.bin", AnswerSeed(Map | body | cached, 200, 16, -1, 0, PatternPng()));
    Seed(answers, "overlay.bin", AnswerSeed(Hybrid | body, 200, -2, 524287, 7, SmallPng(0, 0, 0, 0)));
    Seed(answers, "satellite.bin", AnswerSeed(Satellite | body | marked, 200, 10, 2, 3, SolidJpeg(1, 2, 3)));
    Seed(answers, "satellite-png.bin", AnswerSeed(Satellite | body, 200, 12, 1, 1, png));
    Seed(answers, "html.bin", AnswerSeed(Map | body | cached, 200, 14, 0, 0, "<html><body>Sorry</body></html>"));
    Seed(answers, "empty.bin", AnswerSeed(Hybrid | body | cached, 200, 14, 0, 0, ""));
    Seed(answers, "tiny.bin", AnswerSeed(Map | body, 200, 14, 0, 0, "<ht"));
    Seed(answers, "404.bin", AnswerSeed(Satellite, 404, 17, 9, 0, ""));
    Seed(answers, "403.bin", AnswerSeed(Map | cached, 403, 14, 1, 1, ""));
    Seed(answers, "500.bin", AnswerSeed(Hybrid, 500, 3, 8, 8, ""));
    Seed(answers, "no-answer.bin", AnswerSeed(Map | cached | marked, 0, 14, 1, 1, ""));
    Seed(answers, "unknown-type.bin", AnswerSeed(3 | body, 200, 18, -7, -7, png));

    // Whole answers on the wire, after one byte that picks the map type.
    const std::filesystem::path wire = root / "fuzz_http_answer";
    auto withLength = [](const std::string& head, const std::string& content) {
        return head + "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
    };
    const std::string jpeg = SolidJpeg(9, 8, 7);
    Seed(wire, "png.bin", std::string(1, Map) + withLength("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n", png));
    Seed(wire, "jpeg-close.bin", std::string(1, Satellite) +
                                     withLength("HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\n", jpeg));
    Seed(wire, "chunked.bin", std::string(1, Hybrid) +
                                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "5\r\nabcde\r\n3;x=y\r\nfgh\r\n0\r\nTrailer: 1\r\n\r\n");
    Seed(wire, "http10.bin", std::string(1, Map) + "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n\r\n" + png);
    Seed(wire, "cut.bin", std::string(1, Map) +
                              withLength("HTTP/1.1 200 OK\r\n", png).substr(0, png.size() / 2));
    Seed(wire, "404.bin", std::string(1, Satellite) + withLength("HTTP/1.1 404 Not Found\r\n", "<html>no</html>"));
    Seed(wire, "403.bin", std::string(1, Map) + withLength("HTTP/1.1 403 Forbidden\r\nConnection: close\r\n",
                                                           "<html><body>Sorry</body></html>"));
    Seed(wire, "html.bin", std::string(1, Map) + withLength("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n",
                                                            "<html><body>Sorry</body></html>"));
    Seed(wire, "empty.bin", std::string(1, Hybrid) + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    Seed(wire, "continue.bin", std::string(1, Map) + "HTTP/1.1 100 Continue\r\n\r\n" +
                                   withLength("HTTP/1.1 200 OK\r\n", "tile"));
    Seed(wire, "redirect.bin", std::string(1, Map) +
                                   withLength("HTTP/1.1 302 Found\r\nLocation: http://elsewhere.invalid/mt\r\n", ""));
    Seed(wire, "nothing.bin", std::string(1, Map));

    // MBTiles files as other programs write them, one with a tile inflating past its rows.
    const std::filesystem::path mbtiles = root / "fuzz_read_mbtiles";
    std::filesystem::create_directories(mbtiles);
    WritePlainMbtiles((mbtiles / "plain.mbtiles").string(), {{"format", "png"}, {"type", "overlay"}},
                      {{0, 0, 0, SolidPng(1, 2, 3)}, {1, 1, 0, SmallPng(4, 5, 6)}, {1, 0, 1, PngInflatingTo(4 << 20)}});
    WritePlainMbtiles((mbtiles / "jpeg.mbtiles").string(), {{"format", "jpg"}},
                      {{2, 3, 1, SolidJpeg(7, 8, 9)}, {2, 3, 1, SolidJpeg(1, 1, 1)}});
    // The resolver's tiles, and one that inflates to far more than a picture holds.
    Seed(tiles, "inflating.bin", std::string(1, Map) + PngInflatingTo(16 << 20));

    // Groups of a sources file.
    const std::filesystem::path sources = root / "fuzz_source_entries";
    Seed(sources, "xyz.ini", "[atlas]\nname=Open\nmap=https://{s}.t.example/{z}/{x}/{y}.png\nsubdomains=a,b,c\n"
                             "minzoom=2\nmaxzoom=18\nbounds=-10,40,10,60\nattribution=(c) someone\n");
    Seed(sources, "tms-quad.ini", "[tms]\nsatellite=http://h/{z}/{x}/{-y}.jpg\nformat=jpg\n"
                                  "[quad]\noverlay=http://h/{q}\n[bad name]\nmap=http://h/{q}\n");
    Seed(sources, "bad.ini", "[a]\nmap=http://h/{z}/{x}\n[b]\nmap=http://h/{q}\nmaxzoom=99\n[c]\nbounds=1,2,x,4\n");
    FreeImage_DeInitialise();
    return 0;
}
