#include "ui/app.h"

#include <cstdio>

#include <FreeImage.h>
#include <QApplication>
#include <QDir>

#include "platform/working_folder.h"
#include "ui/about_dialog.h"
#include "ui/main_frame.h"
#include "ui/menu_table.h"
#include "ui/toolbar_icons.h"

namespace {

const ServiceEndpoints kLocalEndpoints;
constexpr int kLocalServicePort = 8017;

} // namespace

bool NamesLocalService(const ServiceEndpoints& endpoints)
{
    const std::string localhost = "localhost:" + std::to_string(kLocalServicePort);
    for (const std::string& host : {endpoints.mapHost, endpoints.satelliteHost})
        if (host == kLocalEndpoints.mapHost || host == localhost)
            return true;
    return false;
}

std::string InstalledServicePath()
{
    return WorkingFolderOf(ExecutablePath()) + "tilestash-mapservice";
}

CTilestashApp::CTilestashApp() = default;

CTilestashApp::~CTilestashApp()
{
    if (mainFrame || imageLibraryStarted)
        ExitInstance();
}

bool CTilestashApp::InitInstance()
{
    FreeImage_Initialise(FALSE);
    imageLibraryStarted = true;

    appName = kAppName;
    QCoreApplication::setApplicationName(QString::fromStdString(appName));
    // The settings live in the store named after the program alone (organisation and
    // application both "Tilestash"), with the keys at its top level.
    QCoreApplication::setOrganizationName(QString::fromStdString(appName));
    // The desktop entry the window belongs to, for desktops that match windows to entries.
    QGuiApplication::setDesktopFileName("org.tilestash.Tilestash");
    QApplication::setWindowIcon(ApplicationIcon());

    // Started from a desktop menu, nothing serves the built-in source's default address: the
    // service installed beside the program serves it for the session.
    if (NamesLocalService(ReadServiceEndpoints()) && !PortAnswers("127.0.0.1", kLocalServicePort, 300) &&
        localService.Start(InstalledServicePath(), "127.0.0.1", kLocalServicePort))
        std::fprintf(stderr, "tilestash: started %s for this session\n", InstalledServicePath().c_str());

    // Making the frame makes the view, whose download workers start and wait.
    starting = true;
    mainFrame = new CMainFrame(this);
    const bool loaded = mainFrame->LoadFrame();
    starting = false;
    // Without its window the program has nothing to run: it ends instead of waiting unseen. Asked
    // to end while it was starting (a signal during a message box), it ends before it shows, and
    // keeps the settings of the last run.
    if (!loaded || endAsked) {
        delete mainFrame;
        return false;
    }

    switch (showCommand) {
    case SwShowNormal:
    case SwShowMaximized:
        mainFrame->showMaximized();
        break;
    case SwShowMinimized:
        mainFrame->showMinimized();
        break;
    }
    mainFrame->repaint();
    return true;
}

int CTilestashApp::Run()
{
    exitCode = QApplication::exec();
    // The frame object goes with its window: toolbar, then the view (workers stopped and
    // joined), then the frame.
    delete mainFrame;
    return ExitInstance();
}

int CTilestashApp::ExitInstance()
{
    delete mainFrame;
    localService.Stop();
    if (imageLibraryStarted) {
        imageLibraryStarted = false;
        FreeImage_DeInitialise();
    }
    return exitCode;
}

void CTilestashApp::OnAppAbout()
{
    CAboutDlg dialog(mainFrame);
    dialog.helpText = kAboutHelpText;
    // Every relative path of the program resolves against it.
    dialog.workingFolder = QDir::currentPath();
    dialog.exec();
}

void CTilestashApp::OnAppExit()
{
    if (!starting) {
        if (mainFrame)
            mainFrame->close();
        return;
    }
    // A box of the start-up holds its own loop: it is closed, and start-up stops after it.
    endAsked = true;
    if (QWidget* box = QApplication::activeModalWidget())
        box->close();
}

bool CTilestashApp::OnCmdMsg(int32_t command)
{
    switch (command) {
    case ID_APP_ABOUT:
        OnAppAbout();
        return true;
    case ID_APP_EXIT:
        OnAppExit();
        return true;
    default:
        return false;
    }
}

bool CTilestashApp::OnUpdateCmdUI(CCmdUI& ui)
{
    return ui.command == ID_APP_ABOUT || ui.command == ID_APP_EXIT;
}

CMainFrame* CTilestashApp::MainFrame() const
{
    return mainFrame;
}
