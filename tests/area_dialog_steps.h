#pragma once
// Steps of a window test through File > Precache > Area...: the dialog driven as the user does.

#include <functional>
#include <string>

#include <QApplication>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "ui/area_dialog.h"
#include "ui/map_view.h"
#include "ui/menu_table.h"

// Runs check on the area dialog once the command has opened it; the command returns once the
// check has closed it (a check that forgets to is closed for it, and fails).
inline void WithAreaDialog(CMapView& view, const std::function<void(CAreaDialog&)>& check)
{
    bool ran = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<CAreaDialog*>(QApplication::activeModalWidget());
        if (!dialog || ran)
            return;
        ran = true;
        check(*dialog);
        if (dialog->isVisible()) {
            ADD_FAILURE() << "the check left the dialog open";
            dialog->reject();
        }
    });
    poll.start(10);
    view.OnCmdMsg(ID_PRECACHE_AREA);
    EXPECT_TRUE(ran) << "the dialog never opened";
}

// Types into a field as the user does.
inline void Type(QLineEdit* field, const std::string& text)
{
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, QString::fromStdString(text));
}

// Chooses typed coordinates and types the box "WEST,SOUTH,EAST,NORTH" into their fields.
inline void TypeBox(CAreaDialog& dialog, const std::string& box)
{
    dialog.boxChoice->click();
    QLineEdit* fields[] = {dialog.west, dialog.south, dialog.east, dialog.north};
    size_t at = 0;
    for (QLineEdit* field : fields) {
        const size_t comma = box.find(',', at);
        Type(field, box.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        at = comma + 1;
    }
}
