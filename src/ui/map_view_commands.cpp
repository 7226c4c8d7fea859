// The map view's commands of the File menu, each on the current source: packing and unpacking
// the cache, precaching whole zoom levels or everything under a selected tile, and the status
// image.
#include <cstdio>
#include <filesystem>
#include <string>

#include "download/precache.h"
#include "pack/packer.h"
#include "pack/tile_pack.h"
#include "pack/unpacker.h"
#include "platform/failure_note.h"
#include "platform/filesystem.h"
#include "ui/long_jobs.h"
#include "ui/map_view.h"
#include "ui/menu_table.h"
#include "ui/progress_dialog.h"

namespace {

// Pairs of a label and a pattern, parted by "|" and closed by "||"; the pack and the unpack
// dialogs share them.
const char* const kPackFilter = "Tilestash Packs (*.tsp)|*.tsp|All Files (*.*)|*.*||";
const char* const kPrecacheRunning = "A precache job is running until the program closes";
const char* const kDownloadingOff = "Downloading is switched off: File > Download Tiles switches it on";
// Asked as it stands for a whole zoom level, and put after a line with the tile count for a
// selected tile.
const char* const kPrecachePrompt =
    "The only way to stop the precaching process is to close the program.\r\nBegin precaching image tiles?";

// Leaves the folder unset: each caller fills it in from PackFolder before it runs the dialog.
FileDialogRequest SaveRequest(const char* extension, const char* filter)
{
    FileDialogRequest request;
    request.open = false;
    request.defaultExtension = extension;
    request.filter = filter;
    request.flags = FdOverwritePrompt | FdHideReadOnly | FdPathMustExist | FdNoReadOnlyReturn;
    return request;
}

// The format must hold exactly one %d, as a single int is passed. Text beyond 159 characters is
// cut off, and the result is still terminated.
std::string Format(const char* format, int32_t value)
{
    char text[160];
    std::snprintf(text, sizeof text, format, int(value));
    return text;
}

// Pack dialogs start where the current source keeps its packs: the working folder for the
// built-in source, "sources/<group>" (made if need be) for the others.
std::string PackFolder(const TileSource& source)
{
    if (source.IsBuiltIn())
        return std::string();
    for (const std::string& folder : FolderChain(source.layout.packFolder))
        MakeFolder(folder);
    std::error_code error;
    // absolute() does not need the folder to exist, and this overload reports trouble through
    // error instead of throwing a filesystem error. A failure gives the same empty string as the
    // built-in source.
    const std::filesystem::path folder = std::filesystem::absolute(source.layout.packFolder, error);
    return error ? std::string() : folder.string();
}

// "1,136,256"
std::string WithThousands(int64_t number)
{
    // Commas go in from the right, so the positions still to come stay valid: "1136256" becomes
    // "1136,256" at 4, then "1,136,256" at 1. Stopping above 0 keeps "256" free of a leading
    // comma. A minus sign would be counted as a digit, so the number must not be negative.
    std::string digits = std::to_string(number);
    for (int at = int(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(size_t(at), ",");
    return digits;
}

} // namespace

int64_t SourceTileCount(const TileSource& source, int32_t zoom)
{
    int64_t count = 0;
    // Both ends of a rect are inclusive, hence the + 1: x 2 to 5 and y 1 to 3 make 4 * 3 = 12
    // tiles. The sides are widened before they are multiplied, so the product is formed in 64
    // bits. A zoom without rects counts 0, which the menu code takes as not served.
    for (const CoverageRect& rect : SourceRects(source, zoom))
        count += int64_t(rect.maxX - rect.minX + 1) * int64_t(rect.maxY - rect.minY + 1);
    return count;
}

std::string PrecacheItemText(const TileSource& source, int32_t zoom)
{
    const std::string item = "All of Zoom " + std::to_string(zoom) + " (";
    const int64_t count = SourceTileCount(source, zoom);
    // The source numbers its zooms the other way round from the program, so its maxZoom gives the
    // lower end here. Were kMaxZoom 20, a source with minZoom 3 and maxZoom 18 would read "zooms 2
    // to 17".
    if (count == 0)
        return item + "none: the source serves zooms " + std::to_string(kMaxZoom - source.maxZoom) + " to " +
               std::to_string(kMaxZoom - source.minZoom) + ")";
    return item + WithThousands(count) + (count == 1 ? " tile)" : " tiles)");
}

void CMapView::AddShellCommandRoutes()
{
    // One route spans the map and the satellite commands, so their ids must stay in this order:
    // OnPrecacheZoomLevel tells them apart only by comparing with ID_PRECACHE_MAP_LAST.
    AddCommandRoute({ID_PRECACHE_MAP_FIRST, ID_PRECACHE_SAT_LAST, &CMapView::OnPrecacheZoomLevel,
                     &CMapView::OnUpdatePrecache});
    AddCommandRoute({ID_PRECACHE_SELECTALL, ID_PRECACHE_SELECTTO2, &CMapView::OnSelectTile,
                     &CMapView::OnUpdatePrecache});
    AddCommandRoute({ID_PRECACHE_STATUSIMAGE, ID_PRECACHE_STATUSIMAGE, &CMapView::OnGenerateStatusImage, nullptr});
    AddCommandRoute({ID_PRECACHE_AREA, ID_PRECACHE_AREA, &CMapView::OnPrecacheArea, nullptr});
    AddCommandRoute({ID_FILE_PACKCACHEFOLDER, ID_FILE_PACKCACHEFOLDER, &CMapView::OnPackCacheFolder, nullptr});
    AddCommandRoute({ID_FILE_UNPACKMAPPACKFILE, ID_FILE_UNPACKMAPPACKFILE, &CMapView::OnUnpackPackFile, nullptr});
    AddCommandRoute({ID_FILE_EXPORTMBTILES, ID_FILE_EXPORTMBTILES, &CMapView::OnExportArchive, nullptr});
    // Shares its handler with the MBTiles route above; OnExportArchive picks the format from the
    // command id.
    AddCommandRoute({ID_FILE_EXPORTPMTILES, ID_FILE_EXPORTGEOPACKAGE, &CMapView::OnExportArchive, nullptr});
    AddCommandRoute({ID_FILE_SERVETILES, ID_FILE_SERVETILES, &CMapView::OnServeTiles, &CMapView::OnUpdateServeTiles});
}

// ---------------------------------------------------------------- packing and export

void CMapView::OnPackCacheFolder(int32_t)
{
    FileDialogRequest request = SaveRequest("tsp", kPackFilter);
    request.folder = PackFolder(*store.Source());
    RunFileJob(request,
               [this](const std::string& path, const JobProgressFn& progress) {
                   // Capturing this is enough, as RunFileJob calls the job before it returns and
                   // does not keep it.
                   return PackJob(store, path, progress);
               },
               "Packing the cache folder...", kPackDone, kPackFailed);
}

void CMapView::OnUnpackPackFile(int32_t)
{
    // Filled in by hand because SaveRequest is for writing: it asks about overwriting, while this
    // dialog needs a file that exists.
    FileDialogRequest request;
    request.open = true;
    request.defaultExtension = "tsp";
    request.filter = kPackFilter;
    request.flags = FdFileMustExist | FdHideReadOnly;
    request.folder = PackFolder(*store.Source());
    RunFileJob(request,
               [this](const std::string& path, const JobProgressFn& progress) {
                   return UnpackJob(store, path, progress);
               },
               "Unpacking the map pack file...", kUnpackDone, kUnpackFailed);
}

// The current map type of the current source, in the command's format; the hybrid view writes
// its two layers.
void CMapView::OnExportArchive(int32_t command)
{
    // An id that is neither PMTiles nor GeoPackage falls through to MBTiles, here and in the
    // working text below, so a further format needs a branch in both.
    const ArchiveFormat format = command == ID_FILE_EXPORTPMTILES      ? ArchiveFormat::Pmtiles
                                 : command == ID_FILE_EXPORTGEOPACKAGE ? ArchiveFormat::GeoPackage
                                                                       : ArchiveFormat::Mbtiles;
    const ArchiveKind& kind = KindOf(format);
    const char* working = format == ArchiveFormat::Pmtiles      ? "Exporting to PMTiles..."
                          : format == ArchiveFormat::GeoPackage ? "Exporting to a GeoPackage..."
                                                                : "Exporting to MBTiles...";
    // Beside the packs, where MBTiles and PMTiles files are read at the next start.
    FileDialogRequest request = SaveRequest(kind.extension, kind.filter);
    request.folder = PackFolder(*store.Source());
    RunFileJob(request,
               [this, format](const std::string& path, const JobProgressFn& progress) {
                   return ExportJob(store, store.mapType, path, progress, format);
               },
               working, kind.done, kind.failed);
}

// Runs the whole course of a file command on the calling thread: choose a file, run the job under
// a progress dialog, then report one of three outcomes. Backing out of the file dialog ends it
// without a message.
void CMapView::RunFileJob(const FileDialogRequest& request, const FileJob& job, const char* working, const char* done,
                          const char* failed)
{
    std::string path;
    if (!ChooseFile(request, path))
        return;
    RepaintBeforeWork(this);
    bool ok;
    // Must come before the job: the note is read after a failure to choose the message, and one
    // left by an earlier job would give the wrong reason.
    ClearFailureNote();
    {
        // The block ends the busy cursor and the progress dialog before a message box opens.
        // Cancelling returns from inside it, whatever the job returned.
        CWaitCursor wait;
        CJobProgressDialog dialog(this, working);
        ok = job(path, dialog.Callable());
        // A cancelled job has nothing more to say.
        if (dialog.Cancelled())
            return;
    }
    // An export that found nothing to write also comes back as not ok, but is shown as
    // information, not as an error.
    if (ok)
        ShowMessageBox(done, MbOk, MbIconInformation);
    else if (FirstFailureNote().reason == kNothingToExport)
        ShowMessageBox(kNothingToExportBox, MbOk, MbIconInformation);
    else
        ShowMessageBox(failed, MbOk, MbIconError);
}

// ---------------------------------------------------------------- precaching

void CMapView::OnUpdatePrecache(CCmdUI& ui)
{
    // A source without the layer of a zoom-level job has nothing to queue for it.
    int32_t type = store.mapType;
    // The select commands lie outside both ranges and so keep the view's current type.
    if (ui.command >= ID_PRECACHE_MAP_FIRST && ui.command <= ID_PRECACHE_MAP_LAST)
        type = Map;
    else if (ui.command >= ID_PRECACHE_SAT_FIRST && ui.command <= ID_PRECACHE_SAT_LAST)
        type = Satellite;
    // Servers that forbid bulk downloading would block the program for it.
    const bool permitted = store.Source()->bulk;
    const std::string blocked = PrecacheBlocked();
    // This has to run before the count check below, which may only switch the item off again. In
    // the reason, a source's ban on bulk downloading outranks a running job or switched-off
    // downloading.
    ui.Enable(permitted && blocked.empty() && HasLayer(*store.Source(), type));
    ui.reason = permitted ? blocked : kNoBulkDownloading;
    // The menu's counts and sizes are the built-in service's; another source's count is its own.
    if (ui.command >= ID_PRECACHE_MAP_FIRST && ui.command <= ID_PRECACHE_MAP_LAST && !store.Source()->IsBuiltIn()) {
        // The same base as in OnPrecacheZoomLevel, so the text names the zoom that the command
        // will queue.
        const int32_t zoom = ui.command - kPrecacheMapZoomBase;
        ui.text = PrecacheItemText(*store.Source(), zoom);
        if (SourceTileCount(*store.Source(), zoom) == 0)
            ui.Enable(false);
    }
}

// An empty string means that nothing stands in the way; otherwise it is the reason to show. The
// area dialog asks through this too. A running job is named first when both reasons hold.
std::string CMapView::PrecacheBlocked() const
{
    if (store.downloadQueue.precacheState.load() != 0)
        return kPrecacheRunning;
    if (store.downloadTiles == 0)
        return kDownloadingOff;
    return {};
}

void CMapView::OnPrecacheZoomLevel(int32_t command)
{
    int32_t zoom, type;
    if (command <= ID_PRECACHE_MAP_LAST) {
        zoom = command - kPrecacheMapZoomBase;
        type = Map;
    } else {
        zoom = command - kPrecacheSatelliteZoomBase;
        type = Satellite;
    }
    // Only a yes leaves tile selection; after a no, the mode stays as it was.
    if (ShowMessageBox(kPrecachePrompt, MbYesNo, MbIconQuestion) == IdYes) {
        selectTileMode = false;
        StartPrecache(MakeZoomLevelJob(store, tilesChangedPoster.Callable(), zoom, type));
    }
    Redraw();
}

// Works as a pair of toggles sharing one mode. Choosing SELECTALL turns selection on down to zoom
// 0, SELECTTO2 then only moves the bottom to 2, and SELECTTO2 once more turns selection off.
void CMapView::OnSelectTile(int32_t command)
{
    int32_t bottomZoom = command == ID_PRECACHE_SELECTALL ? 0 : 2;
    if (!selectTileMode) {
        selectBottomZoom = bottomZoom;
        selectTileMode = true;
    } else if (selectBottomZoom == bottomZoom) {
        selectTileMode = false;
    } else {
        selectBottomZoom = bottomZoom;
    }
    Redraw();
}

// Handles a click in selection mode. A refused zoom or a no leaves the mode on, so the user can
// change the zoom or click another tile.
void CMapView::OnSelectTileClick(int32_t x, int32_t y)
{
    const int32_t zoom = store.zoom;
    const int32_t bottomZoom = selectBottomZoom;
    // With the check below, this keeps zoom - bottomZoom within 1 to 9, the index used for
    // QuadTreeCounts. For a bottom of 2, zooms 3 to 11 pass.
    if (zoom > bottomZoom + 9) {
        ShowMessageBox(Format("You must zoom in to level %d or lower in order to select a tile.", bottomZoom + 9));
        return;
    }
    if (zoom < bottomZoom + 1) {
        ShowMessageBox(Format("You must zoom out to level %d or higher in order to select a tile.", bottomZoom + 1));
        return;
    }
    // Column and row count from the window's first tile, not from the world's edge. Dragging keeps
    // originX and originY at 0 or just below, so the difference is not negative for a click inside
    // the window and the division rounds down. Were kTileSize 256, x 200 with originX -100 would
    // give 300 / 256, column 1.
    const int32_t col = (x - originX) / kTileSize;
    const int32_t row = (y - originY) / kTileSize;
    std::string prompt = Format("This action will precache up to %d tiles.\r\n", QuadTreeCounts[zoom - bottomZoom]);
    prompt += kPrecachePrompt;
    if (ShowMessageBox(prompt, MbYesNo, MbIconQuestion) == IdYes) {
        selectTileMode = false;
        StartPrecache(MakeSelectionJob(store, tilesChangedPoster.Callable(), zoom, bottomZoom, col, row,
                                       store.mapType));
    }
    Redraw();
}

// ---------------------------------------------------------------- status image

void CMapView::OnGenerateStatusImage(int32_t)
{
    // Higher zoom numbers are farther out and have fewer tiles, so this bounds the work below.
    if (store.zoom < 6) {
        ShowMessageBox("You must zoom out to level 6 or higher in order to generate a status image.");
        return;
    }
    // Up to four million tiles are looked at; the busy cursor says the window is working.
    RepaintBeforeWork(this);
    CWaitCursor wait;
    CJobProgressDialog dialog(this, "Generating status image...");
    // Runs on this thread, so the cursor and the dialog last until the image is done or given up.
    store.WriteStatusImage(store.zoom, store.mapType, dialog.Callable());
}
