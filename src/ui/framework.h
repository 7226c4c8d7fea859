#pragma once
// The small window-framework layer the view, the shell and the commands call: message boxes,
// threads, the tiles-changed notification, redraw, command routing with check and enable
// updates, per-user settings, the wait cursor and file dialogs.
// Message boxes and file dialogs each sit behind one seam so that tests answer them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QRect>

#include "platform/events.h"
#include "store/tile_store.h"

class QAction;
class QMenu;
class QSettings;
class QWidget;

// Caption of every message box and name of the settings store.
inline constexpr const char* kAppName = "Tilestash";

// ---------------------------------------------------------------- message box

enum MessageButtons { MbOk, MbOkCancel, MbYesNo, MbYesNoCancel };
enum MessageIcon { MbIconNone, MbIconInformation, MbIconExclamation, MbIconError, MbIconQuestion };
enum MessageResult { IdOk = 1, IdCancel = 2, IdYes = 6, IdNo = 7 };

// What a box shows, with the icon already settled (never MbIconNone).
struct MessageBoxRequest {
    std::string caption;
    std::string text;
    MessageButtons buttons = MbOk;
    MessageIcon icon = MbIconExclamation;
    // Shown on request below the text (a long list); empty for none.
    std::string details;
};

class IMessageBoxSeam {
public:
    virtual ~IMessageBoxSeam() = default;
    // Modal; returns the button chosen.
    virtual MessageResult Show(const MessageBoxRequest& request) = 0;
};

// Shows a modal box captioned "Tilestash"; a box that asks for no icon gets the exclamation icon.
MessageResult ShowMessageBox(const std::string& text, MessageButtons buttons = MbOk,
                             MessageIcon icon = MbIconNone, const std::string& details = std::string());
// Replaces the box (null puts the real one back); returns the one replaced.
IMessageBoxSeam* SetMessageBoxSeam(IMessageBoxSeam* seam);

// ---------------------------------------------------------------- threads

// A thread that runs at once and can be waited for with a time-out. It is always joined:
// the destructor waits for the procedure to end, so no thread outlives what it uses.
class CThreadHandle {
public:
    explicit CThreadHandle(std::function<void()> procedure);
    ~CThreadHandle();
    CThreadHandle(const CThreadHandle&) = delete;
    CThreadHandle& operator=(const CThreadHandle&) = delete;

    // True when the procedure has ended within timeoutMs.
    bool Wait(int timeoutMs);
    void Join();
    bool Finished() const { return finished.load(); }

private:
    CManualResetEvent done;
    std::atomic<bool> finished{false};
    std::thread thread;
};

std::unique_ptr<CThreadHandle> StartThread(std::function<void()> procedure);

// ---------------------------------------------------------------- tiles-changed notification

// The event type the view receives for the notification (the first user event number).
inline constexpr QEvent::Type kTilesChangedEvent = QEvent::User;

// Posts the notification to one receiver from any thread. While one posted event waits to be
// handled, further posts add nothing: the handler drains everything that arrived before it ran.
class CTilesChangedPoster {
public:
    explicit CTilesChangedPoster(QObject* receiver) : receiver(receiver) {}

    void Post();
    // Called by the receiver when it starts handling the event, before it looks at the queues.
    void Taken();
    // The callable handed to the Qt-free parts.
    TilesChangedFn Callable() { return [this] { Post(); }; }

private:
    QObject* receiver;
    std::atomic<bool> pending{false};
};

// ---------------------------------------------------------------- redraw

// Marks the area for painting and paints it before returning.
void RedrawNow(QWidget* widget);
void RedrawNow(QWidget* widget, const QRect& rect);
// Before a command holds the user-interface thread with its work: the menu or dialog that
// started it leaves the screen, and the widget and its window (menu bar included) paint anew.
void RepaintBeforeWork(QWidget* widget);

// ---------------------------------------------------------------- command routing

// One check and enable request for a command.
class CCmdUI {
public:
    explicit CCmdUI(int32_t command) : command(command) {}

    void Enable(bool on = true) { enabled = on; }
    void SetCheck(bool on = true) { checked = on; checkable = true; }

    int32_t command;
    bool enabled = true;
    bool checked = false;
    bool checkable = false;
    // Why the command is as it is, shown as its tooltip and status text in place of its own;
    // empty for its own.
    std::string reason;
    // The item's text in place of its own (menu items whose text tells of the current source);
    // empty for its own.
    std::string text;
};

class CCommandTarget {
public:
    virtual ~CCommandTarget() = default;
    // True when the target handled the command.
    virtual bool OnCmdMsg(int32_t command) = 0;
    // True when the target knows the command and has filled in its state.
    virtual bool OnUpdateCmdUI(CCmdUI& ui) = 0;
};

// Routes commands through its targets in order (the view first) and keeps the actions bound to
// command numbers checked and enabled as the targets say. The update pass runs when a watched
// menu is about to show and, once the application is idle again, after every handled input event
// or tiles-changed notification.
class CCommandRouter : public QObject {
    Q_OBJECT
public:
    CCommandRouter();
    ~CCommandRouter() override;

    void AddTarget(CCommandTarget* target);
    // Triggering the action dispatches the command; the action takes part in every update pass.
    void BindAction(QAction* action, int32_t command);
    void WatchMenu(QMenu* menu);

    bool Dispatch(int32_t command);
    // The state the first target that knows the command reports (enabled, unchecked otherwise).
    CCmdUI Query(int32_t command);
    void UpdateCommandUI();
    void UpdateWhenIdle();

    static int32_t CommandOf(const QAction* action);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static void ShowReason(QAction* action, const std::string& reason);
    static void ShowText(QAction* action, const std::string& text);

    std::vector<CCommandTarget*> targets;
    std::vector<QPointer<QAction>> actions;
    bool updateScheduled = false;
};

// ---------------------------------------------------------------- settings

// Per-user settings store, top-level keys; an absent or unreadable value yields the default.
int32_t GetProfileInt(const char* key, int32_t defaultValue);
void WriteProfileInt(const char* key, int32_t value);
// Several settings written together: the store's file is rewritten once, when the writer goes.
class CProfileWriter {
public:
    CProfileWriter();
    ~CProfileWriter();
    CProfileWriter(const CProfileWriter&) = delete;
    CProfileWriter& operator=(const CProfileWriter&) = delete;

    void WriteInt(const char* key, int32_t value);
    void WriteString(const char* key, const std::string& value);

private:
    // None when the store is not to be written.
    std::unique_ptr<QSettings> settings;
};
// String settings (endpoints, read only; the tile source); absent or empty yields the default.
std::string GetProfileString(const char* key, const std::string& defaultValue);
void WriteProfileString(const char* key, const std::string& value);
// The folder of the settings store ("~/.config/Tilestash").
std::string SettingsFolder();

// ---------------------------------------------------------------- wait cursor

// Shows the busy cursor for its lifetime.
class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
};

// ---------------------------------------------------------------- file dialogs

enum FileDialogFlags : uint32_t {
    FdOverwritePrompt = 1u << 0,
    FdFileMustExist = 1u << 1,
    FdPathMustExist = 1u << 2,
    FdHideReadOnly = 1u << 3,
    FdNoReadOnlyReturn = 1u << 4,
};

struct FileDialogRequest {
    bool open = true;                 // open dialog, else save dialog
    std::string defaultExtension;     // added to a typed name without one, without the dot
    std::string filter;               // "Description|pattern|Description|pattern||"
    uint32_t flags = 0;               // FileDialogFlags
    std::string folder;               // starting folder; ChooseFile fills in the working directory
};

class IFileDialogSeam {
public:
    virtual ~IFileDialogSeam() = default;
    // Modal; true with the chosen full path, false when cancelled.
    virtual bool Choose(const FileDialogRequest& request, std::string& path) = 0;
};

// Shows the dialog starting in the request's folder, by default the working directory (the
// program folder), which it never changes.
bool ChooseFile(FileDialogRequest request, std::string& path);
IFileDialogSeam* SetFileDialogSeam(IFileDialogSeam* seam);

// "A (*.x)|*.x|B|*.*||" as Qt name filters: "A (*.x)", "B (*.*)".
std::vector<std::string> QtNameFilters(const std::string& filter);
