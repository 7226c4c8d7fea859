#pragma once
// What every window test program shares: its own main (image and HTTP libraries, a
// QApplication on the offscreen platform, a settings store in a temporary folder), and small
// helpers around a real CMapView.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <QApplication>
#include <QPaintEvent>
#include <QSettings>
#include <QTest>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/test_libraries.h"
#include "support/temp_folder.h"
#include "ui/app.h"
#include "ui/framework.h"
#include "ui/main_frame.h"
#include "ui/map_view.h"

// Records the paint requests a widget receives.
class PaintRecorder : public QObject {
public:
    explicit PaintRecorder(QWidget* widget) { widget->installEventFilter(this); }

    std::vector<QRegion> paints;
    int Count() const { return int(paints.size()); }
    void Reset() { paints.clear(); }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            paints.push_back(static_cast<QPaintEvent*>(event)->region());
        return false;
    }
};

inline void ClearSettings()
{
    QSettings settings(kAppName, kAppName);
    settings.clear();
    settings.sync();
}

inline void WriteSetting(const char* key, const QVariant& value)
{
    QSettings settings(kAppName, kAppName);
    settings.setValue(key, value);
    settings.sync();
}

inline QVariant ReadSetting(const char* key)
{
    QSettings settings(kAppName, kAppName);
    return settings.value(key);
}

// Tells a view's idle workers to end now, so that destroying the view later does not wait out
// their one-second wait slice; for tests that download nothing.
inline void EndWorkersEarly(CMapView& view)
{
    view.store.downloadQueue.stop = 1;
}

// Answers every message box with OK and keeps its text.
class RecordedBoxes : public IMessageBoxSeam {
public:
    RecordedBoxes() : previous(SetMessageBoxSeam(this)) {}
    ~RecordedBoxes() override { SetMessageBoxSeam(previous); }
    MessageResult Show(const MessageBoxRequest& request) override
    {
        texts.push_back(request.text);
        return IdOk;
    }
    std::vector<std::string> texts;

private:
    IMessageBoxSeam* previous;
};

// A test with a fresh settings store, a temporary program folder, and a sources file in the
// settings folder that it may write and that goes with it.
class SourcesFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearSettings();
        std::filesystem::create_directories(SettingsFolder());
    }
    void TearDown() override
    {
        SetExecutablePathSeam(nullptr);
        std::filesystem::remove(SourcesFile());
    }

    static std::string SourcesFile() { return SettingsFolder() + "/sources.ini"; }

    // The whole program started with the temporary folder as its own, its frame shown and,
    // unless downloading, its workers ended, so that nothing is downloaded; none when it does
    // not start.
    std::unique_ptr<CTilestashApp> StartProgram(bool downloading = false)
    {
        const std::string program = folder.Path();
        SetExecutablePathSeam([program] { return program + "/tilestash"; });
        auto app = std::make_unique<CTilestashApp>();
        app->showCommand = SwShowNormal;
        if (!app->InitInstance())
            return nullptr;
        if (!downloading)
            EndWorkersEarly(app->MainFrame()->view);
        QCoreApplication::processEvents();
        return app;
    }

    TempFolder folder;
};

// Waits, pumping events, until done says so; false after the guard.
inline bool WaitPumping(const std::function<bool()>& done, int guardMs = 30000)
{
    for (int waited = 0; waited < guardMs; waited += 20) {
        if (done())
            return true;
        QTest::qWait(20);
    }
    return done();
}

// A view of the given client size, shown, its first size applied.
inline std::unique_ptr<CMapView> ShowView(int width, int height, bool downloading = false)
{
    auto view = std::make_unique<CMapView>();
    if (!downloading)
        EndWorkersEarly(*view);
    view->resize(width, height);
    view->show();
    QCoreApplication::processEvents();
    return view;
}

// World pixel (x, y) of the view's zoom level shown at client pixel (sx, sy).
inline int64_t WorldX(const CMapView& view, int sx)
{
    return int64_t(256) * view.store.left + sx - view.originX;
}
inline int64_t WorldY(const CMapView& view, int sy)
{
    return int64_t(256) * view.store.top + sy - view.originY;
}

// What the view shows, as painted.
inline QImage Rendered(CMapView& view)
{
    return view.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The offscreen platform cannot grab the pointer for real and says so on every drag; the grab
// the view relies on is Qt's own, which works.
inline QtMessageHandler& PreviousMessageHandler()
{
    static QtMessageHandler previous = nullptr;
    return previous;
}

inline void QuietGrabWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QLatin1String("does not support grabbing")))
        return;
    if (PreviousMessageHandler())
        PreviousMessageHandler()(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// Each test program's main: settings kept in a folder of its own, downloads pointed at a port
// where nothing answers unless a test says otherwise.
inline int RunWindowTests(int argc, char** argv)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tilestash-config-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 2;
    setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
    setenv("TILESTASH_MAP_HOST", "127.0.0.1:9", 0);
    setenv("TILESTASH_SATELLITE_HOST", "127.0.0.1:9", 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    StartTestLibraries();
    int result;
    {
        QApplication app(argc, argv);
        PreviousMessageHandler() = qInstallMessageHandler(QuietGrabWarnings);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    StopTestLibraries();
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return result;
}
