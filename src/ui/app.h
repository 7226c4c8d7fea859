#pragma once
// The application object: starts the image library, the settings store and the main frame,
// runs the message loop, and ends everything in order.

#include <cstdint>
#include <string>

#include <QPointer>

#include "download/download_worker.h"
#include "platform/local_service.h"
#include "ui/framework.h"

class CMainFrame;

// How the program was asked to show its window.
enum ShowCommand { SwShowNormal, SwShowMinimized, SwShowMaximized };

// Whether the endpoints name the local map service's default address, which nothing serves
// unless it is started.
bool NamesLocalService(const ServiceEndpoints& endpoints);
// The map service installed beside the program ("<folder>/tilestash-mapservice").
std::string InstalledServicePath();

class CTilestashApp : public CCommandTarget {
public:
    CTilestashApp();
    ~CTilestashApp() override;
    CTilestashApp(const CTilestashApp&) = delete;
    CTilestashApp& operator=(const CTilestashApp&) = delete;

    // Start-up; true when the frame's window exists and is shown.
    bool InitInstance();
    // Runs the message loop until the main frame is gone, then ExitInstance; its result.
    int Run();
    // Deletes a frame still left, ends the image library; returns the message loop's exit code.
    int ExitInstance();
    void OnAppAbout();
    // Closes the frame, which ends the program; during start-up, ends it before the frame shows.
    void OnAppExit();

    bool OnCmdMsg(int32_t command) override;
    bool OnUpdateCmdUI(CCmdUI& ui) override;

    std::string appName;
    ShowCommand showCommand = SwShowNormal;
    CMainFrame* MainFrame() const;

private:
    QPointer<CMainFrame> mainFrame;
    int exitCode = 0;
    bool imageLibraryStarted = false;
    // The map service started for this session, when the built-in source needed it.
    CLocalService localService;
    // Between making the frame and showing it; and whether the program was asked to end then.
    bool starting = false;
    bool endAsked = false;
};
