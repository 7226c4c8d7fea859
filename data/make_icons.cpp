// Writes the application icon as the PNG files the desktop's icon theme takes, from the same
// picture the program shows: make_icons FOLDER SIZE... writes FOLDER/SIZE.png for each size.
#include <cstdio>
#include <cstdlib>

#include <QString>

#include "ui/toolbar_icons.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_icons FOLDER SIZE...\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        const QString path = folder + "/" + QString::number(size) + ".png";
        if (size < 16 || size > 1024 || !ApplicationIconPicture(size).save(path, "PNG")) {
            std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
