// A precache started in the window with the cache on a full disk: a whole zoom level and the
// tiles under a selected tile from the Precache menu, and an area from the area dialog, each
// stop at the first tiles that do not fit rather than download on, and the window says how many
// tiles could not be stored and why; once there is room again the same job runs to its end.
#include "ui_test_env.h"
#include "area_dialog_steps.h"

#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>

#include <map>
#include <regex>

#include "area/area_files.h"
#include "area/area_rows.h"
#include "download/area_job.h"
#include "support/local_state.h"
#include "support/loopback_service.h"
#include "support/pictures.h"

namespace {

// Answers Yes to every question and OK to every other box, and keeps their texts.
class AnsweredBoxes : public IMessageBoxSeam {
public:
    AnsweredBoxes() : previous(SetMessageBoxSeam(this)) {}
    ~AnsweredBoxes() override { SetMessageBoxSeam(previous); }
    MessageResult Show(const MessageBoxRequest& request) override
    {
        if (request.buttons == MbYesNo)
            return IdYes;
        texts.push_back(request.text);
        return IdOk;
    }
    std::vector<std::string> texts;

private:
    IMessageBoxSeam* previous;
};

// Cancels a progress dialog still open after the guard, so that a job that never ends fails the
// test instead of holding it.
class ProgressGuard {
public:
    explicit ProgressGuard(CMapView& view)
    {
        QObject::connect(&timer, &QTimer::timeout, [&view] {
            if (auto* progress = view.findChild<QProgressDialog*>()) {
                ADD_FAILURE() << "the job did not end by itself";
                progress->cancel();
            }
        });
        timer.setSingleShot(true);
        timer.start(60000);
    }

private:
    QTimer timer;
};

constexpr char kAreaBox[] = "-20,-10,40,50";

struct Case {
    const char* name;
    int32_t zoom;             // the view's zoom while the job starts
    int32_t first, last;      // the usual zooms of the job's tiles the test counts
    int64_t total;            // the job's tiles at those zooms
    bool area;                // from the area dialog, which tells the end in a box
    // Starts the job, or with again the same job once more; returns once it is under way (the
    // menu's jobs) or over (the area dialog's, behind its progress dialog).
    std::function<void(CMapView&, bool again)> start;
};

// Requests for tiles of the usual zooms first to last, by tile.
std::map<TileKey, int> Asked(const LoopbackService& service, int32_t first, int32_t last)
{
    std::map<TileKey, int> asked;
    for (const ServiceRequest& request : service.Requests())
        if (request.isTile && UsualZoom(request.key.zoom) >= first && UsualZoom(request.key.zoom) <= last)
            ++asked[request.key];
    return asked;
}

// The precache over and its tiles fetched: nothing queued, no worker busy.
bool Settled(CMapView& view)
{
    return view.store.downloadQueue.precacheState.load() == 0 && view.store.downloadQueue.IsEmpty() &&
           view.workers.Context()->busy.load() == 0;
}

} // namespace

using FullDiskWindow = SourcesFileTest;

TEST_F(FullDiskWindow, APrecacheStopsAtTheFirstTilesThatDoNotFitAndSaysWhy)
{
    LoopbackService service;
    service.SetHandler([tile = PatternPng()](const ServiceRequest& request) -> std::optional<Answer> {
        Answer answer = Answer::Tile(tile);
        // Slow enough that a job that downloads on is seen doing so.
        answer.delayMs = request.isTile ? 10 : 0;
        return answer;
    });
    setenv("TILESTASH_MAP_HOST", service.Host().c_str(), 1);
    GeoArea area;
    std::string error;
    ASSERT_TRUE(ParseBoxArea(kAreaBox, area, error)) << error;

    const Case cases[] = {
        {"a whole zoom level", 17, 4, 4, 256, false,
         [](CMapView& view, bool) { view.OnCmdMsg(kPrecacheMapZoomBase + 13); }},
        {"the tiles under a selected tile", 6, 12, 15, 340, false,
         [](CMapView& view, bool) {
             view.OnCmdMsg(ID_PRECACHE_SELECTTO2);
             view.OnSelectTileClick(view.width() / 2, view.height() / 2);
         }},
        {"an area", 17, 5, 7, CountAreaTiles(area, 5, 7), true,
         [](CMapView& view, bool again) {
             WithAreaDialog(view, [again](CAreaDialog& dialog) {
                 if (again) {
                     ASSERT_TRUE(dialog.resume->isEnabled()) << dialog.interrupted->text().toStdString();
                     dialog.resume->click();
                     return;
                 }
                 dialog.firstZoom->setValue(5);
                 dialog.lastZoom->setValue(7);
                 TypeBox(dialog, kAreaBox);
                 dialog.start->click();
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearSettings();
        TempFolder folder; // a working folder of its own
        FullDisk disk("cache", 16 << 20);
        if (!disk.Mounted())
            GTEST_SKIP() << "no small file system can be mounted here (it needs root and a mount namespace of "
                            "its own), so no cache folder whose writes fail with ENOSPC";
        disk.Fill();
        AnsweredBoxes boxes;
        auto view = ShowView(800, 600, true);
        view->OnCmdMsg(kZoomCommandBase + c.zoom);
        ASSERT_TRUE(WaitPumping([&] { return Settled(*view); }));
        const int64_t total = c.total;

        {
            ProgressGuard guard(*view);
            c.start(*view, false);
        }
        ASSERT_TRUE(WaitPumping([&] { return Settled(*view); }, 60000));
        // Stopped at the first tiles that did not fit, with a few in flight, not after all of them.
        const std::map<TileKey, int> before = Asked(service, c.first, c.last);
        EXPECT_GT(before.size(), 0u);
        EXPECT_LT(int64_t(before.size()), total / 4);
        EXPECT_GT(view->store.writeFailures.Count(), 0);
        if (c.area) {
            ASSERT_EQ(boxes.texts.size(), 1u);
            EXPECT_TRUE(std::regex_match(boxes.texts[0],
                                         std::regex("[1-9][0-9]* tiles of the area could not be stored: No space left "
                                                    "on device; the job stopped; File > Precache > Area\\.\\.\\. "
                                                    "resumes it")))
                << boxes.texts[0];
            EXPECT_TRUE(FileExists(kAreaJournal)) << "kept for resuming";
        } else {
            EXPECT_TRUE(boxes.texts.empty()) << boxes.texts[0];
            EXPECT_NE(view->QueueNotes().find(" tiles could not be stored: No space left on device; the precache stopped "),
                      std::string::npos)
                << view->QueueNotes();
        }

        // With room again, the same job fetches what it lacks and ends as done.
        disk.Free();
        boxes.texts.clear();
        {
            ProgressGuard guard(*view);
            c.start(*view, true);
        }
        ASSERT_TRUE(WaitPumping([&] { return Settled(*view); }, 60000));
        const std::map<TileKey, int> asked = Asked(service, c.first, c.last);
        EXPECT_EQ(int64_t(asked.size()), total);
        for (const auto& [key, times] : asked)
            ASSERT_TRUE(view->store.TileExists(key)) << key.x << "," << key.y << "," << key.zoom;
        if (c.area) {
            ASSERT_EQ(boxes.texts.size(), 1u);
            EXPECT_EQ(boxes.texts[0], "Done precaching the area! " + std::to_string(total) + " map tiles at zooms 5-7.");
            EXPECT_FALSE(FileExists(kAreaJournal));
        } else {
            EXPECT_TRUE(boxes.texts.empty()) << boxes.texts[0];
            EXPECT_EQ(view->QueueNotes().find("the precache stopped"), std::string::npos) << view->QueueNotes();
        }
        view.reset();
    }
}

int main(int argc, char** argv)
{
    EnterPrivateMounts(); // for the full disk
    return RunWindowTests(argc, argv);
}
