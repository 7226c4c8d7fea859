#include <csignal>

#include <FreeImage.h>
#include <QApplication>
#include <QMainWindow>
#include <curl/curl.h>

int main(int argc, char** argv)
{
    FreeImage_Initialise(FALSE);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::signal(SIGPIPE, SIG_IGN);
    int result;
    {
        QApplication app(argc, argv);
        QMainWindow frame;
        frame.setWindowTitle("Tilestash");
        frame.showMaximized();
        result = app.exec();
    }
    curl_global_cleanup();
    FreeImage_DeInitialise();
    return result;
}
