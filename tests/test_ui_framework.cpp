// The framework services: message box and file dialog seams, settings, threads, the posted
// notification, redraw and the wait cursor.
#include "ui_test_env.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <QGuiApplication>

namespace {

// Stands in for the real box: it keeps each request and returns the preset answer at once, so no
// test waits for a click.
struct ScriptedBox : IMessageBoxSeam {
    std::vector<MessageBoxRequest> shown;
    MessageResult answer = IdOk;
    MessageResult Show(const MessageBoxRequest& request) override
    {
        shown.push_back(request);
        return answer;
    }
};

// An empty answer plays the user cancelling: the request is still recorded, but the path is left
// untouched.
struct ScriptedDialog : IFileDialogSeam {
    std::vector<FileDialogRequest> shown;
    std::string answer;
    bool Choose(const FileDialogRequest& request, std::string& path) override
    {
        shown.push_back(request);
        if (answer.empty())
            return false;
        path = answer;
        return true;
    }
};

TEST(MessageBox, CarriesTheCaptionAndTheExclamationWhereNoIconIsAsked)
{
    ScriptedBox box;
    // The seam is global and the box lives on the stack, so the previous seam is kept and put back
    // before the test ends.
    IMessageBoxSeam* previous = SetMessageBoxSeam(&box);
    struct Case {
        MessageButtons buttons;
        MessageIcon asked, shown;
        MessageResult answer;
    };
    // Only MbIconNone is replaced, by the exclamation; an icon that was asked for is shown as it
    // is. The answers vary too, to show that each is handed back unchanged.
    const Case cases[] = {
        {MbOk, MbIconNone, MbIconExclamation, IdOk},
        {MbYesNo, MbIconNone, MbIconExclamation, IdNo},
        {MbYesNo, MbIconQuestion, MbIconQuestion, IdYes},
        {MbOk, MbIconInformation, MbIconInformation, IdOk},
        {MbOk, MbIconError, MbIconError, IdOk},
        {MbYesNoCancel, MbIconNone, MbIconExclamation, IdCancel},
    };
    for (const Case& c : cases) {
        box.answer = c.answer;
        EXPECT_EQ(ShowMessageBox("Done packing cache folder!", c.buttons, c.asked), c.answer);
        ASSERT_FALSE(box.shown.empty());
        EXPECT_EQ(box.shown.back().caption, "Tilestash");
        EXPECT_EQ(box.shown.back().text, "Done packing cache folder!");
        EXPECT_EQ(box.shown.back().buttons, c.buttons);
        EXPECT_EQ(box.shown.back().icon, c.shown);
    }
    // Setting a seam returns the one it replaces, so the restoring call also proves that the box
    // was in place until now.
    EXPECT_EQ(SetMessageBoxSeam(previous), &box);
}

TEST(FileDialog, StartsInTheWorkingDirectoryAndNeverChangesIt)
{
    TempFolder folder;
    ScriptedDialog dialog;
    IFileDialogSeam* previous = SetFileDialogSeam(&dialog);
    FileDialogRequest request;
    request.open = false;
    request.defaultExtension = "tsp";
    request.filter = "Tilestash Packs (*.tsp)|*.tsp|All Files (*.*)|*.*||";
    request.flags = FdOverwritePrompt | FdHideReadOnly | FdPathMustExist;
    std::string path;
    EXPECT_FALSE(ChooseFile(request, path)) << "cancelled";
    // The folder "sub" isn't created by this test; the chosen path is expected back exactly as the
    // dialog gave it.
    dialog.answer = folder.Path() + "/sub/pack.tsp";
    EXPECT_TRUE(ChooseFile(request, path));
    EXPECT_EQ(path, dialog.answer);
    // Both calls are recorded, the cancelled one included. This must hold before the entries below
    // are indexed.
    ASSERT_EQ(dialog.shown.size(), 2u);
    // The request left its folder unset, so ChooseFile must have filled in the working directory.
    EXPECT_EQ(std::filesystem::path(dialog.shown[0].folder), std::filesystem::current_path());
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(folder.Path()));
    EXPECT_FALSE(dialog.shown[0].open);
    EXPECT_EQ(dialog.shown[0].defaultExtension, "tsp");
    SetFileDialogSeam(previous);
}

TEST(FileDialog, FiltersBecomeQtNameFilters)
{
    using Filters = std::vector<std::string>;
    // Descriptions and patterns alternate between the bars. A description that already ends in its
    // pattern isn't given a second one.
    EXPECT_EQ(QtNameFilters("Tilestash Packs (*.tsp)|*.tsp|All Files (*.*)|*.*||"),
              (Filters{"Tilestash Packs (*.tsp)", "All Files (*.*)"}));
    // Here the description lacks the pattern, so it is added in brackets, with the semicolons
    // turned into spaces as Qt expects.
    EXPECT_EQ(QtNameFilters("Pictures|*.png;*.jpg||"), (Filters{"Pictures (*.png *.jpg)"}));
    EXPECT_EQ(QtNameFilters(""), Filters{});
    EXPECT_EQ(QtNameFilters("Unpaired|"), Filters{}) << "a description without its pattern is dropped";
}

TEST(Settings, AbsentOrDamagedValuesYieldTheDefault)
{
    ClearSettings();
    EXPECT_EQ(GetProfileInt("zoom", 14), 14);
    WriteProfileInt("zoom", -2);
    EXPECT_EQ(GetProfileInt("zoom", 14), -2);
    // The lowest 32-bit value is still a valid setting and must not be taken for damage.
    WriteProfileInt("left", INT32_MIN);
    EXPECT_EQ(GetProfileInt("left", 0), INT32_MIN);
    // Two values aren't numbers and two don't fit in 32 bits. Cutting 2^33 down to 32 bits would
    // give 0, so the expected 7 shows that it is rejected rather than truncated.
    for (QVariant damaged : {QVariant("abc"), QVariant(""), QVariant(qlonglong(1) << 33), QVariant(1.5e12)}) {
        WriteSetting("top", damaged);
        EXPECT_EQ(GetProfileInt("top", 7), 7) << damaged.toString().toStdString();
    }
    // The keys live at the top level of the store named by organisation and application.
    EXPECT_EQ(ReadSetting("zoom").toInt(), -2);
    EXPECT_EQ(GetProfileString("maphost", "127.0.0.1:8017"), "127.0.0.1:8017");
    WriteSetting("maphost", "tiles.example:80");
    EXPECT_EQ(GetProfileString("maphost", "x"), "tiles.example:80");
    ClearSettings();
}

TEST(Settings, EndpointsComeFromTheEnvironmentThenTheSettings)
{
    ClearSettings();
    WriteSetting("maphost", "10.0.0.1:81");
    WriteSetting("sathost", "10.0.0.2:82");
    // Both settings are present, but only the map host is also in the environment, so one call
    // shows both the precedence and the fallback, each host decided on its own.
    setenv("TILESTASH_MAP_HOST", "127.0.0.1:5000", 1);
    unsetenv("TILESTASH_SATELLITE_HOST");
    ServiceEndpoints endpoints = ReadServiceEndpoints();
    EXPECT_EQ(endpoints.mapHost, "127.0.0.1:5000");
    EXPECT_EQ(endpoints.satelliteHost, "10.0.0.2:82");
    // A malformed value is passed over.
    setenv("TILESTASH_MAP_HOST", "bad host/path", 1);
    // The environment is read afresh on each call, and a malformed host there falls back to the
    // setting, not straight to the default.
    EXPECT_EQ(ReadServiceEndpoints().mapHost, "10.0.0.1:81");
    unsetenv("TILESTASH_MAP_HOST");
    ClearSettings();
    endpoints = ReadServiceEndpoints();
    EXPECT_EQ(endpoints.mapHost, "127.0.0.1:8017");
    EXPECT_EQ(endpoints.satelliteHost, "127.0.0.1:8017");
    // The environment belongs to the whole process, so the unset variables are given a value again
    // for the tests that follow.
    setenv("TILESTASH_MAP_HOST", "127.0.0.1:9", 1);
    setenv("TILESTASH_SATELLITE_HOST", "127.0.0.1:9", 1);
}

TEST(Threads, RunAtOnceAndCanBeWaitedForWithATimeOut)
{
    // The thread captures both flags by reference, so it must be joined before they go out of
    // scope.
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    auto thread = StartThread([&] {
        started = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // The thread spins until released, so this wait has to time out. Its 50 ms also give the
    // thread time to start, which the next check relies on.
    EXPECT_FALSE(thread->Wait(50));
    EXPECT_TRUE(started);
    EXPECT_FALSE(thread->Finished());
    release = true;
    EXPECT_TRUE(thread->Wait(5000));
    EXPECT_TRUE(thread->Finished());
    thread->Join();
}

class Receiver : public QObject {
public:
    explicit Receiver(CTilesChangedPoster* poster) : poster(poster) {}
    // Set after construction, because the poster needs the receiver first and the two point at
    // each other.
    CTilesChangedPoster* poster;
    int events = 0;
    Qt::HANDLE thread = nullptr;

protected:
    void customEvent(QEvent* event) override
    {
        if (event->type() == kTilesChangedEvent) {
            // Tells the poster that its event has arrived. Until then further posts are merged
            // into the pending one; after it, the next post queues a new event.
            poster->Taken();
            ++events;
            thread = QThread::currentThreadId();
        }
    }
};

TEST(Notification, PostsFromAnyThreadReachTheUserInterfaceThreadOnce)
{
    Receiver receiver(nullptr);
    CTilesChangedPoster poster(&receiver);
    receiver.poster = &poster;
    TilesChangedFn notify = poster.Callable();
    std::vector<std::thread> threads;
    // Eight threads make 800 calls in all, while this thread handles no events, so they must
    // collapse into a single pending notification.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 100; ++j)
                notify();
        });
    for (auto& thread : threads)
        thread.join();
    // Joining doesn't run the event loop, so the posted event is still waiting. A count above 0
    // would mean that the handler had run directly on a posting thread.
    EXPECT_EQ(receiver.events, 0) << "handled later, on the receiver's thread";
    QCoreApplication::processEvents();
    EXPECT_EQ(receiver.events, 1);
    EXPECT_EQ(receiver.thread, QThread::currentThreadId());
    // Once taken, the next post is a new notification.
    std::thread([&] { notify(); }).join();
    QCoreApplication::processEvents();
    EXPECT_EQ(receiver.events, 2);
}

TEST(Redraw, PaintsBeforeItReturns)
{
    QWidget widget;
    widget.resize(200, 100);
    widget.show();
    // Lets the paint caused by showing the widget finish before recording starts; otherwise it
    // could be counted below.
    QCoreApplication::processEvents();
    PaintRecorder paints(&widget);
    RedrawNow(&widget);
    // No events are processed between the call and this check, so a merely scheduled repaint would
    // leave the count at 0.
    ASSERT_EQ(paints.Count(), 1);
    EXPECT_EQ(paints.paints[0].boundingRect(), widget.rect());
    RedrawNow(&widget, QRect(0, 0, 150, 20));
    ASSERT_EQ(paints.Count(), 2);
    // Only the given rectangle is repainted, not the whole 200 by 100 widget.
    EXPECT_EQ(paints.paints[1].boundingRect(), QRect(0, 0, 150, 20));
}

TEST(WaitCursor, ShowsWhileACommandWorks)
{
    ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
    {
        // The cursor lasts as long as this object: its constructor sets the override and leaving
        // the block removes it.
        CWaitCursor wait;
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    }
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
