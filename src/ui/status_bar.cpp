/*
 * Turns the state of the downloads, the serving and the pointer into short texts for four labels.
 * Free functions build the activity, reach and position texts from plain values, without touching
 * a widget. The bar gathers those values from the view on two paths: a timer ticks each second for
 * downloads, reachability and serving, while the view's ViewChanged signal drives the position.
 * Both paths compare first, so a label's text is set only when it differs.
 */
#include "ui/status_bar.h"

#include <cstdio>

#include "ui/map_view.h"

std::string ActivityText(const DownloadActivity& activity, double tilesPerSecond, int64_t pauseSeconds)
{
    std::string text;
    // The comma goes before a part, and only once text holds something, so whichever part comes
    // first has none.
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (activity.transfers > 0)
        add(std::to_string(activity.transfers) + (activity.transfers == 1 ? " transfer" : " transfers"));
    if (tilesPerSecond > 0) {
        char rate[48];
        std::snprintf(rate, sizeof rate, "%.1f tiles/s", tilesPerSecond);
        add(rate);
    }
    if (pauseSeconds > 0)
        add("the server asked to wait " + std::to_string(pauseSeconds) + " s");
    if (!activity.error.empty())
        add("last error: " + activity.errorHost + ": " + activity.error);
    return text;
}

std::string ReachText(const DownloadActivity& activity)
{
    if (activity.unreachableHost.empty())
        return std::string();
    return "Cannot reach " + activity.unreachableHost + ": " + activity.unreachableReason;
}

std::string PositionText(const std::optional<GeoPoint>& place, int32_t zoom)
{
    std::string text = place ? FormatGeoPoint(*place) + "   " : std::string();
    return text + "zoom " + std::to_string(UsualZoom(zoom));
}

CFrameStatusBar::CFrameStatusBar(CMapView& view, QWidget* parent) : QStatusBar(parent), view(view)
{
    setObjectName("statusbar");
    servingLabel.setObjectName("serving");
    // The address is for other programs: it can be copied.
    servingLabel.setTextInteractionFlags(Qt::TextSelectableByMouse);
    activityLabel.setObjectName("activity");
    positionLabel.setObjectName("position");
    // The bar becomes the labels' Qt parent, yet they are members: they are destroyed before the
    // QStatusBar base and leave its child list, so Qt does not delete them again.
    addPermanentWidget(&servingLabel);
    reachLabel.setObjectName("reach");
    // Said so that a blank map explains itself.
    reachLabel.setStyleSheet(QStringLiteral("QLabel { color: #b00000; font-weight: bold; }"));
    reachLabel.hide();
    addPermanentWidget(&reachLabel);
    addPermanentWidget(&activityLabel);
    addPermanentWidget(&positionLabel);
    clock.start();
    // The rate counts from the start, so that the first second already tells it.
    samples.push_back({0, view.workers.Activity().tilesAnswered});
    connect(&activityTimer, &QTimer::timeout, this, &CFrameStatusBar::RefreshActivity);
    activityTimer.start(1000);
    connect(&view, &CMapView::ViewChanged, this, &CFrameStatusBar::RefreshPosition);
    RefreshPosition();
}

void CFrameStatusBar::RefreshActivity()
{
    const DownloadActivity activity = view.workers.Activity();
    samples.push_back({double(clock.elapsed()) / 1000, activity.tilesAnswered});
    // Drops the oldest sample while the next one is already 5 s old, so a filled window still
    // spans at least 5 s. With samples at 0 to 6 s, 6 - 1 = 5 drops the one at 0, then 6 - 2 = 4
    // stops.
    while (samples.size() > 2 && samples.back().seconds - samples[1].seconds >= kRateSeconds)
        samples.pop_front();
    const QString text =
        QString::fromStdString(ActivityText(activity, TilesPerSecond(samples), view.workers.PauseAsked(*view.store.Source())));
    if (activityLabel.text() != text)
        activityLabel.setText(text);
    const QString reach = QString::fromStdString(ReachText(activity));
    if (reachLabel.text() != reach)
        reachLabel.setText(reach);
    reachLabel.setVisible(!reach.isEmpty());
    const std::string url = view.ServingUrl();
    const QString serving = url.empty() ? QString() : QString::fromStdString("Serving at " + url);
    if (servingLabel.text() != serving)
        servingLabel.setText(serving);
}

void CFrameStatusBar::RefreshPosition()
{
    const QString text = QString::fromStdString(PositionText(view.PointerPlace(), view.store.zoom));
    if (positionLabel.text() != text)
        positionLabel.setText(text);
}
