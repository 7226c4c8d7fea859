// Writes the seed corpora of the fuzz targets: valid packs and tiles of every kind.
// Usage: make_fuzz_seeds <folder>; each target's seeds go to <folder>/<target>/.

#include <filesystem>
#include <fstream>
#include <string>

#include <FreeImage.h>

#include "pack/tile_pack.h"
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
    FreeImage_DeInitialise();
    return 0;
}
