// tilestash-screengrab OUTPUT.png: saves the whole primary screen of $DISPLAY as a PNG.
#include <cstdio>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tilestash-screengrab OUTPUT.png\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "tilestash-screengrab: no screen\n");
        return 1;
    }
    // Window 0 is the root window: the whole screen as shown.
    QPixmap shot = screen->grabWindow(0);
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "tilestash-screengrab: cannot save %s\n", argv[1]);
        return 1;
    }
    return 0;
}
