// tilestash-largetiles CACHE-ROOT ZOOM: writes every map tile of the program's zoom ZOOM (13 to
// 17) as the bundled service draws it, at 512 x 512 pixels, into CACHE-ROOT/map/ZOOM/<row>/<column>.png:
// each made of the four 256-pixel tiles of the next finer zoom that cover it, as a server's tiles
// for screens of two device pixels to a pixel are. For the screenshot scripts, which put them
// where a source of such tiles keeps them.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <FreeImage.h>
#include <QImage>
#include <QPainter>

#include "mapservice/tile_painter.h"
#include "mapservice/world_picture.h"

int main(int argc, char** argv)
{
    const int zoom = argc == 3 ? std::atoi(argv[2]) : -1;
    if (zoom < 13 || zoom > kMaxZoom) {
        std::fprintf(stderr, "usage: tilestash-largetiles CACHE-ROOT ZOOM (ZOOM from 13 to 17)\n");
        return 2;
    }
    FreeImage_Initialise(FALSE);
    std::unique_ptr<CWorldPicture> world = CWorldPicture::Load(kBlueMarblePath);
    if (!world)
        world = CWorldPicture::Synthetic();
    int status = 0;
    const int32_t n = TilesPerAxis(zoom);
    for (int32_t y = 0; y < n && status == 0; ++y)
        for (int32_t x = 0; x < n && status == 0; ++x) {
            QImage large(512, 512, QImage::Format_RGB32);
            QPainter painter(&large);
            for (int32_t j = 0; j < 2; ++j)
                for (int32_t i = 0; i < 2; ++i) {
                    const std::string png = PaintTile(*world, {2 * x + i, 2 * y + j, zoom - 1, Map});
                    QImage quarter;
                    quarter.loadFromData(reinterpret_cast<const uchar*>(png.data()), int(png.size()), "PNG");
                    painter.drawImage(256 * i, 256 * j, quarter);
                }
            painter.end();
            const std::string folder = std::string(argv[1]) + "/map/" + std::to_string(zoom) + "/" + std::to_string(y);
            std::filesystem::create_directories(folder);
            const std::string path = folder + "/" + std::to_string(x) + ".png";
            if (!large.save(QString::fromStdString(path), "PNG")) {
                std::fprintf(stderr, "tilestash-largetiles: cannot write %s\n", path.c_str());
                status = 1;
            }
        }
    FreeImage_DeInitialise();
    return status;
}
