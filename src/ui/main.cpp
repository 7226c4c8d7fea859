// The program: an application object, its message loop, and the libraries around them.
#include <csignal>
#include <string>
#include <vector>

#include <QApplication>
#include <curl/curl.h>

#include "platform/allocator.h"
#include "platform/kept_open.h"
#include "ui/app.h"
#include "ui/command_line.h"
#include "ui/terminal_signals.h"

int main(int argc, char** argv)
{
    // Before any thread starts.
    KeepFreedPictureMemory();
    RaiseDescriptorLimit();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::signal(SIGPIPE, SIG_IGN);
    const CommandLine command = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    int result;
    if (!command.OpensWindow()) {
        result = RunCommandLine(command);
    } else {
        QApplication qtApp(argc, argv);
        CTilestashApp app;
        // Handled from the message loop on: a signal while a box of the start-up is open closes
        // the box and ends the program before its frame shows.
        HandleTerminalSignals([&app] { app.OnAppExit(); });
        result = app.InitInstance() ? app.Run() : app.ExitInstance();
    }
    curl_global_cleanup();
    return result;
}
