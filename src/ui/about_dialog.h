#pragma once
// The about box: name and version, a line about the program, the folder the program works
// in, and the help text in a read-only edit box.

#include <QDialog>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QPushButton;

// Lines joined by carriage return and line feed, ending with one: 769 characters.
extern const char* const kAboutHelpText;

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    // Put into the edit box when the dialog initialises.
    QString helpText;
    // Shown beside the name when the dialog initialises.
    QString workingFolder;

    QLabel* IconControl() const { return icon; }
    QLabel* NameControl() const { return name; }
    QLabel* LineControl() const { return line; }
    QLabel* FolderControl() const { return folder; }
    QPushButton* OkButton() const { return ok; }
    QPlainTextEdit* HelpEdit() const { return help; }

    // Dialog units (of the dialog's font) to pixels.
    QRect DialogRect(int x, int y, int width, int height) const;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnInitDialog();

    int baseX = 0;
    int baseY = 0;
    bool initialised = false;
    QLabel* icon = nullptr;
    QLabel* name = nullptr;
    QLabel* line = nullptr;
    QLabel* folder = nullptr;
    QPushButton* ok = nullptr;
    QPlainTextEdit* help = nullptr;
};
