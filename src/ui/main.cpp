// The program: an application object, its message loop, and the libraries around them.
#include <csignal>

#include <QApplication>
#include <curl/curl.h>

#include "ui/app.h"

int main(int argc, char** argv)
{
    // Before any thread starts.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::signal(SIGPIPE, SIG_IGN);
    int result;
    {
        QApplication qtApp(argc, argv);
        CTilestashApp app;
        result = app.InitInstance() ? app.Run() : app.ExitInstance();
    }
    curl_global_cleanup();
    return result;
}
