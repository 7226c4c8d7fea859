// The map view's commands of the File menu: packing and unpacking the cache, precaching
// whole zoom levels or everything under a selected tile, and the status image.
#include <string>

#include "pack/packer.h"
#include "ui/map_view.h"
#include "ui/menu_table.h"

namespace {

const char* const kPackFilter = "Tilestash Packs (*.tsp)|*.tsp|All Files (*.*)|*.*||";
} // namespace

void CMapView::AddShellCommandRoutes()
{
    AddCommandRoute({ID_PRECACHE_SELECTALL, ID_PRECACHE_SELECTTO2, &CMapView::OnSelectTile,
                     &CMapView::OnUpdatePrecache});
    AddCommandRoute({ID_FILE_PACKCACHEFOLDER, ID_FILE_PACKCACHEFOLDER, &CMapView::OnPackCacheFolder, nullptr});
}

// ---------------------------------------------------------------- packing

void CMapView::OnPackCacheFolder(int32_t)
{
    FileDialogRequest request;
    request.open = false;
    request.defaultExtension = "tsp";
    request.filter = kPackFilter;
    request.flags = FdOverwritePrompt | FdHideReadOnly | FdPathMustExist | FdNoReadOnlyReturn;
    std::string path;
    if (!ChooseFile(request, path))
        return;
    bool packed;
    {
        CWaitCursor wait;
        packed = PackCacheFolder(path);
    }
    if (packed)
        ShowMessageBox("Done packing cache folder!", MbOk, MbIconInformation);
    else
        ShowMessageBox("Failed to pack cache folder!", MbOk, MbIconError);
}

// ---------------------------------------------------------------- precaching

void CMapView::OnUpdatePrecache(CCmdUI& ui)
{
    ui.Enable(store.downloadQueue.precacheState.load() == 0 && store.downloadTiles != 0);
}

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
