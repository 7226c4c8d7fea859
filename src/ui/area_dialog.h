#pragma once
// File > Precache > Area...: the area to take offline (the map as shown, typed coordinates, a
// GeoJSON file, or a GPX file's tracks and routes with a corridor's width) and its zooms. The
// tiles it holds, and the source's refusal where there is one, follow the inputs at once; how
// many of them are not cached yet and what those may weigh follow as soon as the cache is
// listed, off the window thread. A GeoJSON or GPX file, the inputs' or the interrupted job's,
// is read off the window thread too, the figures waiting for it. Start, or Resume for the job
// the journal says was interrupted.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QDialog>

#include "area/geo_area.h"
#include "download/area_job.h"
#include "store/tile_store.h"

class CAreaCounter;
struct AreaRead;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

class CAreaDialog : public QDialog {
    Q_OBJECT
public:
    // What the dialog is told of the window.
    struct View {
        int32_t type = Map;   // the map type the job fetches
        std::string box;      // the map as shown, "WEST,SOUTH,EAST,NORTH"
        int32_t zoom = 0;     // the usual zoom shown
        // Why no job may start now (downloading off, a precache running); empty when one may.
        std::function<std::string()> blocked;
        // Shows the area the inputs give over the map; null for none.
        std::function<void(const GeoArea*)> show;
        std::string journal = kAreaJournal;
    };
    CAreaDialog(QWidget* parent, const CTileStore& store, View view);
    ~CAreaDialog() override;

    // Once exec() returned Accepted: the job chosen (a resumed one from its journal's place)
    // and its area.
    const AreaJobRecord& Job() const { return job; }
    const GeoArea& Area() const { return area; }

    // Whether the figures shown include the census of the current inputs.
    bool CensusShown() const { return censusShown; }
    // Whether a file of the inputs or of the interrupted job is being read.
    bool Reading() const { return reading || journalReading; }

    QRadioButton *shownChoice, *boxChoice, *geoJsonChoice, *gpxChoice;
    QLineEdit *west, *south, *east, *north, *geoJsonPath, *gpxPath;
    QPushButton *geoJsonBrowse, *gpxBrowse;
    QSpinBox *width, *firstZoom, *lastZoom;
    QLabel *figures, *refusal, *interrupted;
    QPushButton *start, *resume;

private:
    // Reads the inputs again: the area (a file only when its name or width changed), the
    // count, the refusals, and a census asked for.
    void Update();
    bool ReadSpec(AreaSpec& spec, std::string& error) const;
    void Browse(QLineEdit* path, const char* extension, const char* filter);
    void LookAtJournal();
    void OnJournalArea(const AreaRead& read);
    void UpdateResume();
    void OnRead(int64_t request, const AreaRead& read);
    void OnCensus(int64_t request, const AreaCensus& census);
    void Choose(bool resumed);

    const CTileStore& store;
    View view;
    // The area of the inputs as last read, and the spec it was read from.
    AreaSpec readSpec;
    bool hasRead = false;
    GeoArea area;
    std::string areaError;
    bool reading = false; // the file of readSpec, asked for as readAsked
    int64_t readAsked = 0;
    int64_t tiles = 0;
    int64_t censusAsked = 0;
    bool censusShown = false;
    // The interrupted job and its area, when it may be resumed here.
    bool resumable = false;
    bool journalReading = false;
    std::string journalNote;
    AreaJobRecord saved;
    GeoArea savedArea;
    AreaJobRecord job;
    // Last: their threads go first. The journal's file is read apart, so that the inputs'
    // requests do not cancel it.
    std::unique_ptr<CAreaCounter> counter;
    std::unique_ptr<CAreaCounter> journalReader;
};
