#include "ui/progress_dialog.h"

#include <algorithm>
#include <climits>

#include <QCoreApplication>

#include "ui/framework.h"

CJobProgressDialog::CJobProgressDialog(QWidget* window, const char* text, const QString& longestDetail)
    : dialog(QString::fromUtf8(text), QStringLiteral("Cancel"), 0, 0, window)
{
    dialog.setWindowTitle(QString::fromLatin1(kAppName));
    // A dialog: a caption and a close box that cancels, no minimise or maximise button.
    dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(kShowAfterMs);
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    // Nothing in it gains from more room: a fixed size, for which a window manager offers no
    // maximise; wide enough for long counts from the start.
    dialog.setLabelText(dialog.labelText() + QStringLiteral("\n0000000000 of 0000000000") +
                        (longestDetail.isEmpty() ? QString() : QStringLiteral("\n") + longestDetail));
    dialog.setFixedSize(dialog.sizeHint());
    dialog.setLabelText(QString::fromUtf8(text));
}

JobProgressFn CJobProgressDialog::Callable()
{
    return [this](int64_t done, int64_t total) {
        // The dialog counts in int: larger jobs are shown in proportion.
        const int64_t scale = std::max<int64_t>(1, total / INT_MAX + 1);
        dialog.setMaximum(static_cast<int>(total / scale));
        dialog.setValue(static_cast<int>(std::min(done, total) / scale));
        dialog.setLabelText(QStringLiteral("%1\n%2 of %3").arg(dialog.labelText().section('\n', 0, 0))
                                .arg(done)
                                .arg(total) +
                            (detail.isEmpty() ? QString() : QStringLiteral("\n") + detail));
        QCoreApplication::processEvents();
        return !dialog.wasCanceled();
    };
}
