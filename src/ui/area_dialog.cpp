/*
 * Lets the user choose an area and a range of zooms to precache, or resume an interrupted job from
 * its journal. Changes to the inputs lead to Update, which turns the controls into an AreaSpec,
 * reads the area again only when that spec differs, makes the job and asks the counter's thread
 * for a census. File reads and censuses come back later through OnRead and OnCensus, matched by
 * request number. The journal is looked at once, from the constructor, with a counter of its own.
 * On acceptance, job and area hold what was chosen, whichever button was pressed.
 */
#include "ui/area_dialog.h"

#include <algorithm>
#include <filesystem>

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "area/area_files.h"
#include "area/area_rows.h"
#include "ui/area_counter.h"
#include "ui/framework.h"
#include "ui/long_jobs.h"

namespace {

constexpr int32_t kDefaultZoomsBelow = 2;   // zooms finer than the one shown, by default
constexpr int kDefaultCorridorMetres = 1000;

// Labels and their patterns alternate, parted by bars; a double bar ends the list.
const char* const kGeoJsonFilter = "GeoJSON Files (*.geojson *.json)|*.geojson;*.json|All Files (*.*)|*.*||";
const char* const kGpxFilter = "GPX Files (*.gpx)|*.gpx|All Files (*.*)|*.*||";

// The four numbers of a box as the fields show them.
std::vector<std::string> BoxParts(const std::string& box)
{
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t comma; (comma = box.find(',', at)) != std::string::npos; at = comma + 1)
        parts.push_back(box.substr(at, comma - at));
    parts.push_back(box.substr(at));
    // Pads with empty strings or drops extra pieces, so callers can index 0 to 3 whatever the
    // text: "7,50,8" gives "7", "50", "8" and "".
    parts.resize(4);
    return parts;
}

// How the note of an interrupted job names its area.
std::string AreaName(const AreaSpec& spec)
{
    switch (spec.kind) {
    case AreaKind::Box:
        return "the box " + spec.text;
    case AreaKind::GeoJson:
        return "the GeoJSON file " + spec.text;
    case AreaKind::Gpx:
        return "the GPX file " + spec.text + ", " + std::to_string(static_cast<int64_t>(spec.widthMetres)) + " m wide";
    }
    return {};
}

std::string Zooms(int32_t first, int32_t last)
{
    // 12 and 12 give "zoom 12"; 12 and 14 give "zooms 12-14".
    return first == last ? "zoom " + std::to_string(first) : "zooms " + std::to_string(first) + "-" + std::to_string(last);
}

} // namespace

CAreaDialog::CAreaDialog(QWidget* parent, const CTileStore& store, View view)
    : QDialog(parent), store(store), view(std::move(view))
{
    // The controls get their starting values before any signal is connected, so setting them does
    // not run Update on a half-built dialog.
    setWindowTitle(QStringLiteral("Precache an Area"));
    const std::shared_ptr<const TileSource> source = store.Source();

    auto* areaBox = new QGroupBox(QStringLiteral("Area"), this);
    auto* areaGrid = new QGridLayout(areaBox);
    shownChoice = new QRadioButton(QStringLiteral("The map as &shown"), areaBox);
    boxChoice = new QRadioButton(QStringLiteral("These c&oordinates, in degrees:"), areaBox);
    geoJsonChoice = new QRadioButton(QStringLiteral("The polygons of a Geo&JSON file:"), areaBox);
    gpxChoice = new QRadioButton(QStringLiteral("The tracks and routes of a G&PX file:"), areaBox);
    auto* choices = new QButtonGroup(this);
    for (QRadioButton* choice : {shownChoice, boxChoice, geoJsonChoice, gpxChoice})
        choices->addButton(choice);
    shownChoice->setChecked(true);

    auto* coordinates = new QHBoxLayout;
    // The member, not the parameter of the same name, which has been moved from.
    const std::vector<std::string> parts = BoxParts(this->view.box);
    QLineEdit** fields[] = {&west, &south, &east, &north};
    const char* names[] = {"West", "South", "East", "North"};
    for (int i = 0; i < 4; ++i) {
        *fields[i] = new QLineEdit(QString::fromStdString(parts[size_t(i)]), areaBox);
        (*fields[i])->setMaxLength(24);
        auto* label = new QLabel(QString::fromLatin1(names[i]), areaBox);
        label->setBuddy(*fields[i]);
        coordinates->addWidget(label);
        coordinates->addWidget(*fields[i], 1);
    }
    geoJsonPath = new QLineEdit(areaBox);
    gpxPath = new QLineEdit(areaBox);
    geoJsonBrowse = new QPushButton(QStringLiteral("Browse..."), areaBox);
    gpxBrowse = new QPushButton(QStringLiteral("Browse..."), areaBox);
    width = new QSpinBox(areaBox);
    width->setRange(1, static_cast<int>(kMaxCorridorMetres));
    width->setValue(kDefaultCorridorMetres);
    width->setSuffix(QStringLiteral(" m"));
    // The file is read again for a new width: once the number is typed, not at every digit.
    width->setKeyboardTracking(false);
    auto* widthLabel = new QLabel(QStringLiteral("&Width of the corridor, on either side of the line:"), areaBox);
    widthLabel->setBuddy(width);

    areaGrid->addWidget(shownChoice, 0, 0, 1, 3);
    areaGrid->addWidget(boxChoice, 1, 0, 1, 3);
    areaGrid->addLayout(coordinates, 2, 0, 1, 3);
    areaGrid->addWidget(geoJsonChoice, 3, 0, 1, 3);
    areaGrid->addWidget(geoJsonPath, 4, 0, 1, 2);
    areaGrid->addWidget(geoJsonBrowse, 4, 2);
    areaGrid->addWidget(gpxChoice, 5, 0, 1, 3);
    areaGrid->addWidget(gpxPath, 6, 0, 1, 2);
    areaGrid->addWidget(gpxBrowse, 6, 2);
    areaGrid->addWidget(widthLabel, 7, 0);
    areaGrid->addWidget(width, 7, 1);

    auto* zoomRow = new QHBoxLayout;
    firstZoom = new QSpinBox(this);
    lastZoom = new QSpinBox(this);
    for (QSpinBox* zoom : {firstZoom, lastZoom})
        zoom->setRange(0, kAreaMaxZoom);
    // From the zoom shown on, as far as the source goes.
    const int32_t low = std::clamp(source->minZoom, 0, kAreaMaxZoom);
    // Using low as the lower bound keeps high from falling below it, even for a source whose
    // maxZoom is the smaller. std::clamp needs its bounds in order, and the next line relies on
    // that.
    const int32_t high = std::clamp(source->maxZoom, low, kAreaMaxZoom);
    const int32_t first = std::clamp(this->view.zoom, low, high);
    firstZoom->setValue(first);
    // With zooms 0 to 18 available and 17 shown, the range starts as 17 to 18, because 17 + 2 is
    // cut to high.
    lastZoom->setValue(std::min(first + kDefaultZoomsBelow, high));
    auto* fromLabel = new QLabel(QStringLiteral("&Zooms from"), this);
    fromLabel->setBuddy(firstZoom);
    auto* toLabel = new QLabel(QStringLiteral("&to"), this);
    toLabel->setBuddy(lastZoom);
    zoomRow->addWidget(fromLabel);
    zoomRow->addWidget(firstZoom);
    zoomRow->addWidget(toLabel);
    zoomRow->addWidget(lastZoom);
    zoomRow->addWidget(new QLabel(QStringLiteral("(0 is the whole world in one tile)"), this), 1);

    figures = new QLabel(this);
    refusal = new QLabel(this);
    interrupted = new QLabel(this);
    // Plain text, because file names and error messages end up in these labels and a QLabel would
    // otherwise render anything that looks like markup.
    for (QLabel* label : {figures, refusal, interrupted}) {
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
    }
    refusal->setStyleSheet(QStringLiteral("color: #c00000"));
    // Long enough lines keep the dialog from growing and shrinking as the figures change.
    figures->setMinimumHeight(figures->fontMetrics().lineSpacing() * 2);

    auto* buttons = new QDialogButtonBox(this);
    resume = buttons->addButton(QStringLiteral("&Resume"), QDialogButtonBox::ActionRole);
    start = buttons->addButton(QStringLiteral("Start"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    start->setDefault(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(areaBox);
    layout->addLayout(zoomRow);
    layout->addWidget(figures);
    layout->addWidget(refusal);
    layout->addWidget(interrupted);
    layout->addWidget(buttons);
    setMinimumWidth(fontMetrics().averageCharWidth() * 80);

    // Made before the signals are connected, since Update puts its requests to it. Both answers
    // run on this dialog's thread, so they can touch the widgets and members without a lock.
    counter = std::make_unique<CAreaCounter>(
        store, this, [this](int64_t request, const AreaCensus& census) { OnCensus(request, census); },
        [this](int64_t request, const std::shared_ptr<const AreaRead>& read) { OnRead(request, *read); });

    // Switching the choice toggles two buttons, one off and one on; reacting to the second alone
    // gives one Update for each switch.
    connect(choices, &QButtonGroup::buttonToggled, this, [this](QAbstractButton*, bool on) {
        if (on)
            Update();
    });
    // textEdited reports typing only. Update fills these fields with setText, which would call it
    // again through textChanged.
    for (QLineEdit* field : {west, south, east, north})
        connect(field, &QLineEdit::textEdited, this, [this] { Update(); });
    // A file is read once its name is complete, not at every key.
    for (QLineEdit* path : {geoJsonPath, gpxPath})
        connect(path, &QLineEdit::editingFinished, this, [this] { Update(); });
    connect(geoJsonBrowse, &QPushButton::clicked, this, [this] { Browse(geoJsonPath, "geojson", kGeoJsonFilter); });
    connect(gpxBrowse, &QPushButton::clicked, this, [this] { Browse(gpxPath, "gpx", kGpxFilter); });
    connect(width, &QSpinBox::valueChanged, this, [this] { Update(); });
    connect(firstZoom, &QSpinBox::valueChanged, this, [this](int value) {
        // Keeps the range in order by pulling the other end along: with 12 to 14, raising the
        // first to 15 sets the last to 15. That runs the other handler, which finds nothing to
        // move and updates; this one then updates once more, and its census replaces the first.
        if (lastZoom->value() < value)
            lastZoom->setValue(value);
        Update();
    });
    connect(lastZoom, &QSpinBox::valueChanged, this, [this](int value) {
        if (firstZoom->value() > value)
            firstZoom->setValue(value);
        Update();
    });
    // Both buttons go through Choose, which settles job and area before it accepts. The button
    // box's own accepted signal is left unconnected.
    connect(start, &QPushButton::clicked, this, [this] { Choose(false); });
    connect(resume, &QPushButton::clicked, this, [this] { Choose(true); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    LookAtJournal();
    Update();
}

CAreaDialog::~CAreaDialog()
{
    // Update hands out the address of the member area, so it is withdrawn before that member is
    // destroyed.
    if (view.show)
        view.show(nullptr);
}

// Describes the chosen area without opening a file or checking the coordinates; that is left to
// LoadArea. It fails only when a file is chosen but none is named.
bool CAreaDialog::ReadSpec(AreaSpec& spec, std::string& error) const
{
    if (shownChoice->isChecked() || boxChoice->isChecked()) {
        // Both box choices give the same form, west, south, east, north joined by commas, which is
        // the order BoxParts splits.
        spec.kind = AreaKind::Box;
        spec.text = shownChoice->isChecked() ? view.box
                                             : (west->text() + ',' + south->text() + ',' + east->text() + ',' +
                                                north->text())
                                                   .toStdString();
        return true;
    }
    const bool gpx = gpxChoice->isChecked();
    const std::string path = (gpx ? gpxPath : geoJsonPath)->text().trimmed().toStdString();
    if (path.empty()) {
        error = gpx ? "Choose a GPX file" : "Choose a GeoJSON file";
        return false;
    }
    // The journal names the file whole, wherever the program runs next.
    std::error_code failed;
    const std::filesystem::path whole = std::filesystem::absolute(path, failed);
    spec.kind = gpx ? AreaKind::Gpx : AreaKind::GeoJson;
    // If the path cannot be made absolute, it is kept as typed.
    spec.text = failed ? path : whole.string();
    // The width counts for GPX alone. A fixed 0 for GeoJSON keeps the spin box's value from making
    // the same file look like a new spec.
    spec.widthMetres = gpx ? width->value() : 0;
    return true;
}

// Brings the whole dialog in line with the controls. It may run at any time, also while a file is
// still being read, and does costly work only when the spec has changed.
void CAreaDialog::Update()
{
    const bool typed = boxChoice->isChecked();
    for (QLineEdit* field : {west, south, east, north})
        field->setEnabled(typed);
    // The fields show the map as shown until the user types other coordinates.
    if (shownChoice->isChecked()) {
        const std::vector<std::string> parts = BoxParts(view.box);
        QLineEdit* fields[] = {west, south, east, north};
        for (size_t i = 0; i < 4; ++i)
            fields[i]->setText(QString::fromStdString(parts[i]));
    }
    geoJsonPath->setEnabled(geoJsonChoice->isChecked());
    geoJsonBrowse->setEnabled(geoJsonChoice->isChecked());
    gpxPath->setEnabled(gpxChoice->isChecked());
    gpxBrowse->setEnabled(gpxChoice->isChecked());
    width->setEnabled(gpxChoice->isChecked());

    AreaSpec spec;
    std::string error;
    if (!ReadSpec(spec, error)) {
        // Forgetting the last spec makes the same file be read afresh when it is named again, and
        // clearing reading makes OnRead drop an answer still under way.
        hasRead = false;
        reading = false;
        area = GeoArea{};
        areaError = error;
    } else if (!hasRead || spec.kind != readSpec.kind || spec.text != readSpec.text ||
               spec.widthMetres != readSpec.widthMetres) {
        // The spec is remembered before the result is known, and stays remembered if reading
        // fails. OnRead calls Update again, which would otherwise start the same read over and
        // over. A new zoom leaves the spec equal and reuses the area; a corridor changed from 1000
        // m to 500 m does not.
        readSpec = spec;
        hasRead = true;
        reading = false;
        area = GeoArea{};
        areaError.clear();
        if (spec.kind != AreaKind::Box) {
            // A file may be large: the figures follow once the counter's thread has read it.
            reading = true;
            readAsked = counter->Read(spec);
        } else if (!LoadArea(spec, area, areaError)) {
            // A box is only text, so it is parsed right here. On failure, whatever LoadArea left
            // in the area is discarded.
            area = GeoArea{};
            areaError = "Not an area: " + areaError;
        }
    }
    const std::shared_ptr<const TileSource> source = store.Source();
    const int32_t first = firstZoom->value(), last = lastZoom->value();
    censusShown = false;
    std::string refused;
    if (reading) {
        // No tiles while there is no area, so that Start stays disabled.
        tiles = 0;
        figures->setText(QString::fromStdString("Reading " + readSpec.text + "..."));
    } else if (!areaError.empty()) {
        tiles = 0;
        figures->clear();
        refused = areaError;
    } else {
        // The job gives the total at once, but the number of tiles not cached needs the census;
        // notCached is -1 in the line shown until OnCensus replaces it.
        job = NewAreaJob(*source, readSpec, area, view.type, first, last);
        tiles = job.total;
        AreaCensus counted;
        counted.tiles = tiles;
        counted.notCached = -1;
        figures->setText(QString::fromStdString(AreaCensusLine(counted, first, last, TypeWord(view.type))));
        // Asked even when the job turns out to be refused below, so the user still sees the
        // figures beside the reason.
        censusAsked = counter->Ask(area, first, last, view.type);
        // The source's rules come first and write their reason into refused; view.blocked is asked
        // only when they pass, and an empty answer from it means nothing stands in the way.
        if (AreaJobAllowed(*source, tiles, refused) && view.blocked)
            refused = view.blocked();
    }
    refusal->setText(QString::fromStdString(refused));
    refusal->setVisible(!refused.empty());
    // The count is tested as well, because an area can be read without error and still hold no
    // tiles at these zooms.
    start->setEnabled(!reading && refused.empty() && tiles > 0);
    UpdateResume();
    if (view.show)
        view.show(!reading && areaError.empty() ? &area : nullptr);
}

void CAreaDialog::UpdateResume()
{
    // A resumed job meets the same rules, of the source and of the moment.
    std::string resumeRefused;
    if (resumable && AreaJobAllowed(*store.Source(), saved.total, resumeRefused) && view.blocked)
        resumeRefused = view.blocked();
    resume->setEnabled(resumable && resumeRefused.empty());
    // The reason shows as a tooltip, since the red label belongs to the job being set up. It is
    // empty when the journal itself cannot be resumed; the note says why.
    resume->setToolTip(QString::fromStdString(resumeRefused));
}

void CAreaDialog::OnRead(int64_t request, const AreaRead& read)
{
    // A newer choice, or none, has taken the place of this file's.
    if (!reading || request != readAsked)
        return;
    // Cleared before Update, which then finds the spec unchanged and goes straight on to the
    // figures or the error. If the path was edited in the meantime, Update sees another spec and
    // reads that file instead.
    reading = false;
    area = read.read ? read.area : GeoArea{};
    areaError = read.read ? std::string() : read.error;
    Update();
}

void CAreaDialog::Browse(QLineEdit* path, const char* extension, const char* filter)
{
    FileDialogRequest request;
    request.open = true;
    request.defaultExtension = extension;
    request.filter = filter;
    request.flags = FdFileMustExist | FdHideReadOnly;
    std::string chosen;
    if (!ChooseFile(request, chosen))
        return;
    path->setText(QString::fromStdString(chosen));
    // setText does not emit editingFinished, so the new path has to be taken up here.
    Update();
}

void CAreaDialog::LookAtJournal()
{
    // Stays false on each early return; only OnJournalArea sets it, once the saved job has been
    // compared with a new one.
    resumable = false;
    std::string error;
    if (!ReadAreaJournal(view.journal, saved, error)) {
        // No journal, no note; a journal that cannot be read is told of.
        interrupted->setVisible(std::filesystem::exists(view.journal));
        interrupted->setText(QString::fromStdString(error));
        return;
    }
    journalNote = "An interrupted job: " + AreaName(saved.spec) + " at " + Zooms(saved.firstZoom, saved.lastZoom) +
                  ", " + std::to_string(saved.done) + " of " + std::to_string(saved.total) + " " +
                  TypeWord(saved.type) + " tiles settled";
    interrupted->setVisible(true);
    // Tiles of another source cannot complete this job, so its area is not even read. An empty
    // group is shown as "builtin".
    if (saved.source != store.Source()->group) {
        interrupted->setText(QString::fromStdString(
            journalNote + "; it belongs to the tile source " +
            (saved.source.empty() ? std::string("builtin") : saved.source) +
            ": choose it in the Map menu to resume the job."));
        return;
    }
    AreaRead read;
    if (saved.spec.kind == AreaKind::Box) {
        read.read = LoadArea(saved.spec, read.area, read.error);
        OnJournalArea(read);
        return;
    }
    journalReading = true;
    interrupted->setText(QString::fromStdString(journalNote + "; reading its file..."));
    // A separate counter, because a new request cancels the one before it, and the constructor's
    // Update would soon replace this read on the shared one. The census answer can stay empty, as
    // only Read is called here.
    journalReader = std::make_unique<CAreaCounter>(
        store, this, CAreaCounter::Answer{},
        [this](int64_t, const std::shared_ptr<const AreaRead>& read) { OnJournalArea(*read); });
    journalReader->Read(saved.spec);
}

// Decides whether the saved job can go on; called directly for a box and by the reader's answer
// for a file. The job is made anew from the area as it reads now and compared with the journal's,
// since the file or the source's zooms may have changed since the interruption.
void CAreaDialog::OnJournalArea(const AreaRead& read)
{
    journalReading = false;
    std::string note = journalNote;
    if (!read.read) {
        note += "; it cannot be resumed: " + read.error;
    } else if (!SameAreaJob(saved, NewAreaJob(*store.Source(), saved.spec, read.area, saved.type, saved.firstZoom,
                                              saved.lastZoom))) {
        note += "; it cannot be resumed: the tile source no longer serves the same tiles of its area";
    } else {
        // Kept apart from area, which follows the user's current choice, until Choose takes it
        // over.
        savedArea = read.area;
        resumable = true;
    }
    interrupted->setText(QString::fromStdString(note + "."));
    UpdateResume();
}

void CAreaDialog::OnCensus(int64_t request, const AreaCensus& census)
{
    // An older census no longer matches the number. For the latest one the spin boxes still hold
    // the zooms it was asked for, because changing either runs Update, so the line below can read
    // them.
    if (request != censusAsked)
        return;
    figures->setText(QString::fromStdString(
        AreaCensusLine(census, firstZoom->value(), lastZoom->value(), TypeWord(view.type))));
    censusShown = true;
}

void CAreaDialog::Choose(bool resumed)
{
    // For a new job, job and area already hold what the last Update made. For a resumed one the
    // journal's pair replaces both, including the count of tiles already settled.
    if (resumed) {
        job = saved;
        area = savedArea;
    }
    accept();
}
