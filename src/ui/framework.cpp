/*
 * Wraps the Qt services behind the windows: message boxes, file dialogs, threads, repainting, menu
 * commands and stored settings. Boxes and file choices go through a replaceable seam pointer,
 * which starts at the Qt implementation. A command travels from a triggered action through the
 * router to the first target that takes it, and the targets' answers travel back as each action's
 * enabled, checked and text state. User input and tile notifications schedule such an update, at
 * most one waiting at a time. Settings reads and writes first check the store, and fall back to
 * defaults or do nothing when it is unusable.
 */
#include "ui/framework.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <limits>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <QWidget>

namespace {

// ---------------------------------------------------------------- real message box

// The text with a place to wrap at least every so many characters: a long path or address
// has no space of its own, and would widen the box past the screen.
QString Wrappable(const std::string& text)
{
    constexpr int kRun = 40;
    const QString plain = QString::fromStdString(text);
    QString wrappable;
    int run = 0;
    for (QChar c : plain) {
        // The run counts UTF-16 units and restarts at each space, so 100 unbroken characters get a
        // break after the 40th and the 80th. A low surrogate is kept with the high one before it,
        // as a break between them would ruin the character; the run then reaches 41.
        if (run >= kRun && !c.isLowSurrogate()) {
            wrappable += QChar(0x200B);
            run = 0;
        }
        wrappable += c;
        run = c.isSpace() ? 0 : run + 1;
    }
    return wrappable;
}

// Shows the request as a modal Qt box. The call blocks in a nested event loop until the box
// closes, so other events are still handled meanwhile.
class CQtMessageBox : public IMessageBoxSeam {
public:
    MessageResult Show(const MessageBoxRequest& request) override
    {
        QMessageBox box(QApplication::activeWindow());
        box.setWindowTitle(QString::fromStdString(request.caption));
        box.setText(Wrappable(request.text));
        // Qt adds a button that unfolds the details as soon as the text is set, hence the test for
        // empty details.
        if (!request.details.empty())
            box.setDetailedText(QString::fromStdString(request.details));
        switch (request.icon) {
        case MbIconInformation: box.setIcon(QMessageBox::Information); break;
        case MbIconError: box.setIcon(QMessageBox::Critical); break;
        case MbIconQuestion: box.setIcon(QMessageBox::Question); break;
        default: box.setIcon(QMessageBox::Warning); break;
        }
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton;
        switch (request.buttons) {
        case MbOkCancel: buttons = QMessageBox::Ok | QMessageBox::Cancel; defaultButton = QMessageBox::Ok; break;
        case MbYesNo: buttons = QMessageBox::Yes | QMessageBox::No; defaultButton = QMessageBox::Yes; break;
        case MbYesNoCancel:
            buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
            defaultButton = QMessageBox::Yes;
            break;
        default: buttons = QMessageBox::Ok; defaultButton = QMessageBox::Ok; break;
        }
        box.setStandardButtons(buttons);
        box.setDefaultButton(defaultButton);
        switch (box.exec()) {
        case QMessageBox::Yes: return IdYes;
        case QMessageBox::No: return IdNo;
        case QMessageBox::Cancel: return IdCancel;
        case QMessageBox::Ok: return IdOk;
        default:
            // Closed by the window's close box: the escape answer of the buttons shown.
            if (request.buttons == MbYesNo)
                return IdNo;
            // Both sets that hold a Cancel button end here as IdCancel; a lone OK has no other
            // answer than IdOk.
            return request.buttons == MbOk ? IdOk : IdCancel;
        }
    }
};

CQtMessageBox qtMessageBox;
IMessageBoxSeam* messageBoxSeam = &qtMessageBox;

// ---------------------------------------------------------------- real file dialog

class CQtFileDialog : public IFileDialogSeam {
public:
    // Writes path only when a file was accepted; after a cancel the caller's value stands and the
    // result is false.
    bool Choose(const FileDialogRequest& request, std::string& path) override
    {
        QFileDialog dialog(QApplication::activeWindow(), QString(), QString::fromStdString(request.folder));
        dialog.setAcceptMode(request.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        if (request.open)
            dialog.setFileMode((request.flags & FdFileMustExist) ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        else
            dialog.setFileMode(QFileDialog::AnyFile);
        // Qt asks before overwriting by default, so the flag's absence has to switch the question
        // off.
        if (!(request.flags & FdOverwritePrompt))
            dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
        // Qt appends this suffix to a typed name that has none.
        if (!request.defaultExtension.empty())
            dialog.setDefaultSuffix(QString::fromStdString(request.defaultExtension));
        QStringList filters;
        for (const std::string& filter : QtNameFilters(request.filter))
            filters << QString::fromStdString(filter);
        if (!filters.isEmpty())
            dialog.setNameFilters(filters);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return false;
        path = QDir::toNativeSeparators(QFileInfo(dialog.selectedFiles().first()).absoluteFilePath()).toStdString();
        return true;
    }
};

CQtFileDialog qtFileDialog;
IFileDialogSeam* fileDialogSeam = &qtFileDialog;

// Whether the store can be read: anything but a regular file under its name (a pipe would
// hold every read for good) makes the program start from the defaults and keep nothing, said
// once on the standard error.
bool StoreIsUsable()
{
    // Has to name the same file that QSettings uses for this organisation and application. A
    // failing stat, as for a file not yet written, counts as usable so that the first write can
    // create it; stat follows links, so a link to a regular file passes too.
    const std::string path = SettingsFolder() + "/" + kAppName + ".conf";
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode))
        return true;
    static bool told = false;
    if (!told)
        std::fprintf(stderr, "tilestash: %s: not a regular file; the settings are neither read nor kept\n",
                     path.c_str());
    told = true;
    return false;
}

// Organisation and application both named, so Qt keeps the keys in "Tilestash/Tilestash.conf".
// QSettings objects of one process on one location share their data, so one per call is enough.
QSettings Settings()
{
    // QSettings cannot be copied. Returning the temporary directly constructs it in the caller,
    // which a named local variable would not allow.
    return QSettings(kAppName, kAppName);
}

} // namespace

// ---------------------------------------------------------------- message box

MessageResult ShowMessageBox(const std::string& text, MessageButtons buttons, MessageIcon icon,
                             const std::string& details)
{
    MessageBoxRequest request;
    request.caption = kAppName;
    request.text = text;
    request.details = details;
    request.buttons = buttons;
    // No icon is turned into the exclamation mark here, before the seam, so a replacement seam
    // sees the same request as the Qt box.
    request.icon = icon == MbIconNone ? MbIconExclamation : icon;
    return messageBoxSeam->Show(request);
}

// Returns the seam in force before, so that a caller can put it back; null restores the Qt box.
// The pointer is not owned and must stay valid while it is set.
IMessageBoxSeam* SetMessageBoxSeam(IMessageBoxSeam* seam)
{
    IMessageBoxSeam* previous = messageBoxSeam;
    messageBoxSeam = seam ? seam : &qtMessageBox;
    return previous;
}

// ---------------------------------------------------------------- threads

CThreadHandle::CThreadHandle(std::function<void()> procedure)
    : thread([this, procedure = std::move(procedure)] {
          // The thread may run before the constructor returns, so finished and done must be
          // constructed before it starts. The flag is stored before the event is set: whoever
          // wakes from done finds finished true. An exception leaving the procedure ends the whole
          // program.
          procedure();
          finished.store(true);
          done.Set();
      })
{
}

// Blocks until the procedure returns. Destroying a std::thread that is still joinable would
// terminate the program.
CThreadHandle::~CThreadHandle()
{
    Join();
}

// Waits for the event, not for the thread itself, which stays joinable afterwards.
bool CThreadHandle::Wait(int timeoutMs)
{
    return done.Wait(timeoutMs);
}

// A second call does nothing, since a joined thread is no longer joinable; the destructor relies
// on this after an explicit Join.
void CThreadHandle::Join()
{
    if (thread.joinable())
        thread.join();
}

// The handle lives on the heap because the running thread holds its address, which must not
// change.
std::unique_ptr<CThreadHandle> StartThread(std::function<void()> procedure)
{
    return std::make_unique<CThreadHandle>(std::move(procedure));
}

// ---------------------------------------------------------------- notification

void CTilesChangedPoster::Post()
{
    // The exchange returns the old value, so only the post that turns false into true queues an
    // event: fifty posts before the next Taken cost one. postEvent may be called from any thread
    // and takes over the event.
    if (!pending.exchange(true, std::memory_order_acq_rel))
        QCoreApplication::postEvent(receiver, new QEvent(kTilesChangedEvent));
}

// Call this before draining the queue. A push that comes during the drain then finds the flag
// clear and posts a new event; cleared after the drain, the flag could swallow that post and leave
// the tiles waiting.
void CTilesChangedPoster::Taken()
{
    // Acquire pairs with the posters' release, so their queue pushes are seen by the drain.
    pending.exchange(false, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------- redraw

void RedrawNow(QWidget* widget)
{
    // Paints before returning, where update() would wait for the event loop.
    widget->repaint();
}

void RedrawNow(QWidget* widget, const QRect& rect)
{
    widget->repaint(rect);
}

// Timers and posted events are delivered in here, so their handlers can run before the caller's
// work begins.
void RepaintBeforeWork(QWidget* widget)
{
    // The menu or dialog has been hidden, but its window goes and the window below it repaints
    // only through events; user input waits for the work to end.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    QWidget* window = widget->window();
    window->repaint();
    // The window's repaint does not always reach a child that paints every pixel itself.
    if (widget != window)
        widget->repaint();
}

// ---------------------------------------------------------------- command routing

CCommandRouter::CCommandRouter()
{
    // A filter on the application object sees events before their receivers do. The application
    // must exist by now, as the filter is not installed later.
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
}

CCommandRouter::~CCommandRouter()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

// The order of adding is the order of asking: the first target to answer true ends the search in
// both Dispatch and Query. Targets are not owned and must outlive their use by the router.
void CCommandRouter::AddTarget(CCommandTarget* target)
{
    targets.push_back(target);
}

void CCommandRouter::BindAction(QAction* action, int32_t command)
{
    action->setProperty("command", command);
    // Held as a QPointer, which becomes null when the action is deleted; UpdateCommandUI skips
    // those.
    actions.emplace_back(action);
    connect(action, &QAction::triggered, this, [this, command] {
        Dispatch(command);
        // Qt has already toggled a checkable action when it emits triggered. The update sets the
        // mark back to what the targets report, even if no target took the command.
        UpdateCommandUI();
    });
}

void CCommandRouter::WatchMenu(QMenu* menu)
{
    connect(menu, &QMenu::aboutToShow, this, &CCommandRouter::UpdateCommandUI);
}

bool CCommandRouter::Dispatch(int32_t command)
{
    for (CCommandTarget* target : targets)
        if (target->OnCmdMsg(command))
            return true;
    return false;
}

// When no target answers, the result keeps the state CCmdUI was constructed with.
CCmdUI CCommandRouter::Query(int32_t command)
{
    CCmdUI ui(command);
    for (CCommandTarget* target : targets)
        if (target->OnUpdateCmdUI(ui))
            break;
    return ui;
}

void CCommandRouter::ShowReason(QAction* action, const std::string& reason)
{
    // The action's own texts are kept aside the first time a reason replaces them.
    if (!action->property("ownToolTip").isValid()) {
        // No reason has been shown yet, so there is nothing to restore.
        if (reason.empty())
            return;
        action->setProperty("ownToolTip", action->toolTip());
        action->setProperty("ownStatusTip", action->statusTip());
    }
    const QString toolTip = reason.empty() ? action->property("ownToolTip").toString() : QString::fromStdString(reason);
    const QString statusTip = reason.empty() ? action->property("ownStatusTip").toString() : toolTip;
    if (action->toolTip() != toolTip)
        action->setToolTip(toolTip);
    if (action->statusTip() != statusTip)
        action->setStatusTip(statusTip);
}

// Works as ShowReason does: the first replacement saves the action's own text, and an empty text
// brings it back.
void CCommandRouter::ShowText(QAction* action, const std::string& text)
{
    if (!action->property("ownText").isValid()) {
        if (text.empty())
            return;
        action->setProperty("ownText", action->text());
    }
    const QString shown = text.empty() ? action->property("ownText").toString() : QString::fromStdString(text);
    if (action->text() != shown)
        action->setText(shown);
}

void CCommandRouter::UpdateCommandUI()
{
    // Cleared first, so that a request made during the update schedules another one.
    updateScheduled = false;
    for (const QPointer<QAction>& action : actions) {
        if (!action)
            continue;
        CCmdUI ui = Query(CommandOf(action));
        // Comes before the check mark, because the next test skips actions that are not checkable.
        if (ui.checkable && !action->isCheckable())
            action->setCheckable(true);
        // setChecked emits toggled but not triggered, so showing the state does not dispatch the
        // command.
        if (action->isCheckable() && action->isChecked() != ui.checked)
            action->setChecked(ui.checked);
        if (action->isEnabled() != ui.enabled)
            action->setEnabled(ui.enabled);
        ShowReason(action, ui.reason);
        ShowText(action, ui.text);
    }
}

void CCommandRouter::UpdateWhenIdle()
{
    if (updateScheduled)
        return;
    updateScheduled = true;
    // A zero timer fires once the events already waiting are handled, so a burst of input shares
    // one update.
    QTimer::singleShot(0, this, &CCommandRouter::UpdateCommandUI);
}

int32_t CCommandRouter::CommandOf(const QAction* action)
{
    return action->property("command").toInt();
}

// Only observes: the event goes on to its receiver. The update is deferred because the receiver
// has not acted yet, and the command states would still be the old ones.
bool CCommandRouter::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::Wheel:
    case kTilesChangedEvent:
        UpdateWhenIdle();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

// ---------------------------------------------------------------- settings

int32_t GetProfileInt(const char* key, int32_t defaultValue)
{
    if (!StoreIsUsable())
        return defaultValue;
    QVariant value = Settings().value(QString::fromLatin1(key));
    if (!value.isValid())
        return defaultValue;
    bool ok = false;
    qlonglong number = value.toLongLong(&ok);
    // Read as 64 bits so that a value out of range is noticed: 3000000000 gives the default
    // instead of wrapping to a negative number.
    if (!ok || number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
        return defaultValue;
    return static_cast<int32_t>(number);
}

// The store is checked once, here; if it is unusable, settings stays null and each write through
// this object does nothing.
CProfileWriter::CProfileWriter()
{
    if (StoreIsUsable())
        settings = std::make_unique<QSettings>(kAppName, kAppName);
}

CProfileWriter::~CProfileWriter()
{
    // Writes the pending values to disk, so several values written through one writer share this
    // sync.
    if (settings)
        settings->sync();
}

void CProfileWriter::WriteInt(const char* key, int32_t value)
{
    if (settings)
        settings->setValue(QString::fromLatin1(key), value);
}

void CProfileWriter::WriteString(const char* key, const std::string& value)
{
    if (settings)
        settings->setValue(QString::fromLatin1(key), QString::fromStdString(value));
}

void WriteProfileInt(const char* key, int32_t value)
{
    // The temporary writer is destroyed at the end of this statement, so the value is synced
    // before the function returns.
    CProfileWriter().WriteInt(key, value);
}

std::string GetProfileString(const char* key, const std::string& defaultValue)
{
    if (!StoreIsUsable())
        return defaultValue;
    QVariant value = Settings().value(QString::fromLatin1(key));
    if (!value.isValid())
        return defaultValue;
    // Surrounding blanks are dropped, and a stored text of blanks alone counts as missing.
    std::string text = value.toString().trimmed().toStdString();
    return text.empty() ? defaultValue : text;
}

void WriteProfileString(const char* key, const std::string& value)
{
    CProfileWriter().WriteString(key, value);
}

std::string SettingsFolder()
{
    // Where the store lies, as bytes: a folder name that is not UTF-8 would not survive a
    // round trip through Qt's strings.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    std::string folder;
    // A relative XDG_CONFIG_HOME is ignored. With "/data/cfg" the folder lies below that; with the
    // variable unset and HOME "/home/user", below "/home/user/.config".
    if (configHome && configHome[0] == '/') {
        folder = configHome;
    } else {
        const char* home = std::getenv("HOME");
        folder = std::string(home && home[0] != 0 ? home : "") + "/.config";
    }
    return folder + "/" + kAppName;
}

// ---------------------------------------------------------------- wait cursor

CWaitCursor::CWaitCursor()
{
    // Qt stacks override cursors, so these objects can nest: each destructor removes one, and the
    // normal cursor returns with the last.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

CWaitCursor::~CWaitCursor()
{
    QGuiApplication::restoreOverrideCursor();
}

// ---------------------------------------------------------------- file dialogs

bool ChooseFile(FileDialogRequest request, std::string& path)
{
    // Filled in before the seam is called, so a replacement gets a folder too; the request is a
    // copy, and the caller's stays unchanged.
    if (request.folder.empty())
        request.folder = QDir::currentPath().toStdString();
    return fileDialogSeam->Choose(request, path);
}

// Follows the same rules as SetMessageBoxSeam: null restores the Qt dialog, and the seam is not
// owned.
IFileDialogSeam* SetFileDialogSeam(IFileDialogSeam* seam)
{
    IFileDialogSeam* previous = fileDialogSeam;
    fileDialogSeam = seam ? seam : &qtFileDialog;
    return previous;
}

// Turns "description|pattern" pairs into Qt's filters. "Packs
// (*.pack)|*.pack|Images|*.png;*.bmp||" splits into five parts, the last one empty, and gives
// "Packs (*.pack)" and "Images (*.png *.bmp)".
std::vector<std::string> QtNameFilters(const std::string& filter)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < filter.size()) {
        size_t bar = filter.find('|', start);
        if (bar == std::string::npos)
            bar = filter.size();
        parts.push_back(filter.substr(start, bar - start));
        start = bar + 1;
    }
    std::vector<std::string> result;
    // Takes the parts two at a time; a last part without a partner, such as the empty one from a
    // closing "||", is dropped.
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        const std::string& description = parts[i];
        const std::string& pattern = parts[i + 1];
        if (description.empty() && pattern.empty())
            break;
        // Qt separates the patterns within the brackets by spaces, not semicolons.
        std::string patterns = pattern;
        for (char& c : patterns)
            if (c == ';')
                c = ' ';
        if (description.find("(" + pattern + ")") != std::string::npos)
            result.push_back(description);
        else
            result.push_back(description + " (" + patterns + ")");
    }
    return result;
}
