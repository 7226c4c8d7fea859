#pragma once
// The dialog of a long job run by a command: how many of its steps are done of how many, and
// Cancel. The window keeps repainting meanwhile; input to it waits until the job ends.

#include <QProgressDialog>

#include "tiles/job_progress.h"

class CJobProgressDialog {
public:
    // Shown only once the job has run for a moment, so a quick job flashes nothing. A job that
    // tells more than its steps gives the longest detail it may show, for the dialog's size.
    CJobProgressDialog(QWidget* window, const char* text, const QString& longestDetail = QString());
    CJobProgressDialog(const CJobProgressDialog&) = delete;
    CJobProgressDialog& operator=(const CJobProgressDialog&) = delete;

    // What the job reports to: updates the dialog, lets the window repaint, and tells whether
    // to go on.
    JobProgressFn Callable();
    bool Cancelled() const { return dialog.wasCanceled(); }
    // Lines shown below the steps from the next report on.
    void SetDetail(const QString& text) { detail = text; }

    // How long a job runs before the dialog shows.
    static constexpr int kShowAfterMs = 500;

private:
    QProgressDialog dialog;
    QString detail;
};
