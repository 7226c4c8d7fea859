// The view's command that serves every source to other programs while it is switched on.
#include "serve/serve_address.h"
#include "ui/map_view.h"

namespace {

// Read only, as the map service's hosts are; the port beside the local map service's.
constexpr char kServeAddressKey[] = "serveaddress";
constexpr char kDefaultServeAddress[] = "127.0.0.1:8018";

} // namespace

void CMapView::OnServeTiles(int32_t)
{
    if (tileServer) {
        tileServer.reset();
        servedCatalog.reset();
        return;
    }
    ServeOptions options;
    std::string error;
    const std::string address = GetProfileString(kServeAddressKey, kDefaultServeAddress);
    if (!ParseServeAddress(address, options.address, error)) {
        ShowMessageBox("Cannot serve tiles: the setting serveaddress is " + error);
        return;
    }
    CWaitCursor wait; // every source's packs and archives are opened
    std::vector<std::string> problems;
    auto catalog = std::make_unique<CServedCatalog>(sources, problems);
    auto server = std::make_unique<CTileServer>(*catalog);
    if (!server->Start(options, error)) {
        ShowMessageBox("Cannot serve tiles: " + error);
        return;
    }
    servedCatalog = std::move(catalog);
    tileServer = std::move(server);
}

void CMapView::OnUpdateServeTiles(CCmdUI& ui)
{
    ui.SetCheck(tileServer != nullptr);
}

std::string CMapView::ServingUrl() const
{
    return tileServer ? tileServer->BaseUrl() + "/" : std::string();
}
