#pragma once
// The frame's status bar: the status tip of the item under the pointer (and why a command that
// was asked for is greyed), where the tiles are served to other programs, what the downloads
// are doing, and the place under the pointer with the zoom in the usual numbering.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <QElapsedTimer>
#include <QLabel>
#include <QStatusBar>
#include <QTimer>

#include "download/download_activity.h"
#include "tiles/geo_position.h"

class CMapView;

// "2 transfers, 12.5 tiles/s", then what holds the downloads up: the server's request to wait,
// the last failure. Empty when there is nothing to tell.
std::string ActivityText(const DownloadActivity& activity, double tilesPerSecond, int64_t pauseSeconds);
// "51.50735, -0.12776   zoom 12": the place under the pointer where it is over the world, and
// the zoom in the usual numbering (0 the whole world).
// "Cannot reach 127.0.0.1:8017: connection refused", or empty while every server answers.
std::string ReachText(const DownloadActivity& activity);
std::string PositionText(const std::optional<GeoPoint>& place, int32_t zoom);

class CFrameStatusBar : public QStatusBar {
    Q_OBJECT
public:
    explicit CFrameStatusBar(CMapView& view, QWidget* parent = nullptr);

    // Reads the downloads' and the serving's state again; runs every second by itself.
    void RefreshActivity();
    void RefreshPosition();

    QLabel servingLabel;
    // "Cannot reach <host>: <why>" while a server cannot be reached, hidden otherwise.
    QLabel reachLabel;
    QLabel activityLabel;
    QLabel positionLabel;

    // Samples of tiles answered, over the last seconds.
    static constexpr int kRateSeconds = 5;

private:
    CMapView& view;
    QTimer activityTimer;
    QElapsedTimer clock;
    std::deque<ActivitySample> samples;
};
