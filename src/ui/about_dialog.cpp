/*
 * Builds the about box by hand: the constructor measures the font, places each control by dialog
 * units through DialogRect and fixes the size, so no layout is involved. The help text and the
 * folder stay empty at that point. The caller sets helpText and workingFolder after construction,
 * and the first showEvent copies them into the controls through OnInitDialog; values set later are
 * not picked up. The event filter keeps Return in the help box from reaching the dialog.
 */
#include "ui/about_dialog.h"

#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "ui/toolbar_icons.h"

const char* const kAboutHelpText =
    "Controls:\r\n"
    "Move Map: Click+Drag Mouse / Arrow Keys\r\n"
    "Zoom In: Shift+Click / Mouse Wheel Up / Plus Key / Page Down\r\n"
    "Zoom Out: Control+Click / Mouse Wheel Down / Minus Key / Page Up\r\n"
    "\r\n"
    "Use the built-in cache packer to create .tsp files in order to save space if your cache is large.\r\n"
    "\r\n"
    "For faster map tile downloads, you can tweak the Internet Explorer engine by creating registry keys at:\r\n"
    "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n"
    "Set MaxConnectionsPerServer REG_DWORD to 8 (default is 2)\r\n"
    "Set MaxConnectionsPer1_0Server REG_DWORD to 8 (default is 4)\r\n"
    "\r\n"
    "If you don't see anything, then either you aren't online, aren't letting the program have internet "
    "access, using an unsupported proxy, or the map service changed its map system.\r\n";

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle("About Tilestash");
    setModal(true);
    QFont font("Tahoma");
    font.setPointSize(8);
    setFont(font);

    // Dialog units: a quarter of the font's average character width, an eighth of its height.
    QFontMetrics metrics(font);
    const QString alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Rounds the average letter width to the nearest pixel: 52 letters 338 pixels wide give 338 /
    // 26 = 13, then (13 + 1) / 2 = 7 for an average of 6.5. Both bases must be set before the
    // first DialogRect call, which would otherwise return empty rectangles.
    baseX = (metrics.horizontalAdvance(alphabet) / 26 + 1) / 2;
    baseY = metrics.height();

    icon = new QLabel(this);
    icon->setGeometry(DialogRect(4, 4, 20, 20));
    icon->setPixmap(ApplicationIcon().pixmap(32, 32));
    icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    name = new QLabel("Tilestash v1.4.1", this);
    name->setGeometry(DialogRect(32, 4, 119, 8));
    line = new QLabel("Map tiles to browse, online or off", this);
    line->setGeometry(DialogRect(32, 16, 119, 8));
    // Between the two lines and the button: the folder's name wraps after its slashes, and
    // the tooltip holds it whole for copying.
    folder = new QLabel(this);
    folder->setGeometry(DialogRect(155, 2, 110, 25));
    folder->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    folder->setWordWrap(true);

    ok = new QPushButton("OK", this);
    ok->setGeometry(DialogRect(268, 4, 60, 16));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    help = new QPlainTextEdit(this);
    help->setGeometry(DialogRect(4, 28, 324, 132));
    help->setReadOnly(true);
    help->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    help->setFrameShape(QFrame::NoFrame);
    help->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    help->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    help->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    help->setFocusPolicy(Qt::StrongFocus);
    help->setBackgroundVisible(false);
    QPalette palette = help->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Window));
    help->setPalette(palette);
    // The edit box keeps Return to itself, so it never closes the dialog from there.
    help->installEventFilter(this);

    setTabOrder(ok, help);
    // The help box ends at 328 by 160 units, just inside this size. Positions are absolute, so a
    // resized dialog would not rearrange them.
    setFixedSize(DialogRect(0, 0, 332, 161).size());
}

QRect CAboutDlg::DialogRect(int x, int y, int width, int height) const
{
    // Multiplies before dividing, so that fractions are cut once, at the end. With baseX 6 and
    // baseY 13, the OK button's (268, 4, 60, 16) becomes (402, 6, 90, 26).
    return QRect(x * baseX / 4, y * baseY / 8, width * baseX / 4, height * baseY / 8);
}

void CAboutDlg::OnInitDialog()
{
    help->setPlainText(helpText);
    QString breakable = workingFolder;
    // A zero-width space after each slash gives the label a place to break a long path. It goes
    // into a copy, since a path copied with these invisible characters would not match the folder.
    breakable.replace('/', QStringLiteral("/\u200B"));
    folder->setText(QStringLiteral("Working folder:\n") + breakable);
    folder->setToolTip(workingFolder);
    ok->setFocus();
}

void CAboutDlg::showEvent(QShowEvent* event)
{
    // Qt sends a show event each time the dialog is shown again; the controls are filled just
    // once.
    if (!initialised) {
        initialised = true;
        OnInitDialog();
    }
    QDialog::showEvent(event);
}

bool CAboutDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == help && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Both steps are needed: Qt hands a key that is not accepted on to the parent, where
            // Return would press the default button.
            key->accept();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
