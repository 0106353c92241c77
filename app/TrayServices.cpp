/*
 * Connects the tray GUI to the application core through a struct of callbacks, so that the GUI
 * calls functions it is handed. Most callbacks forward to a free or static function; makeDialog
 * instead wraps a web UI request in an adapter that passes the tray's calls on to a skinned
 * dialog. The adapter also keeps its own copy of the request's id and of the connections waiting
 * for an answer, since the request itself moves into the dialog.
 */
#include "app/TrayServices.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "app/EnvironmentFunctions.h"
#include "app/Lync.h"
#include "app/ProgramVersion.h"
#include "controller/ActionRequest.h"
#include "controller/FlashControl.h"
#include "gui/UserInteractionDialog.h"
#include "platform/WindowInfoSource.h"

namespace {

// A web UI request shown as the skinned notification dialog.
class NotificationDialog : public ITrayDialog {
public:
    NotificationDialog(std::unique_ptr<ActionRequest> request, plat::ui::WindowId main,
                       std::shared_ptr<IGuiController> controller)
        : id_(request->m_id),
          asking_(AskingConnectionsOf(*request)),
          dialog_(std::move(request), main, std::move(controller)) {}

    std::string RequestId() const override { return id_; }
    bool IsOpen() const override { return dialog_.IsOpen(); }
    plat::ui::WindowId Window() const override { return dialog_.window(); }
    void SetBottomLimit(int limit) override { dialog_.SetBottomLimit(limit); }
    void Show() override { dialog_.Show(); }
    void MarkCleared() override { dialog_.Withdraw(); }
    std::vector<int> AskingConnections() const override { return asking_; }
    // Drops the connection from the local list and from the dialog, so both agree on who still
    // waits. Every occurrence goes, and an unknown connection leaves the list as it was.
    void ReleaseAsker(int connection) override {
        asking_.erase(std::remove(asking_.begin(), asking_.end(), connection), asking_.end());
        dialog_.ReleaseAsker(connection);
    }

private:
    // The request's own connection comes first, then those it replaced: connection 7 replacing 3
    // and 5 gives {7, 3, 5}. Duplicates are kept.
    static std::vector<int> AskingConnectionsOf(const ActionRequest& request) {
        std::vector<int> asking{request.m_connectionId};
        asking.insert(asking.end(), request.m_replacedConnectionIds.begin(), request.m_replacedConnectionIds.end());
        return asking;
    }

    // Members are initialised in the order declared here: id_ and asking_ must stay above dialog_,
    // whose initialiser moves the request away that both read from.
    const std::string id_;
    std::vector<int> asking_;
    sswtl::UserInteractionDialog dialog_;
};

}  // namespace

TrayServices MakeTrayServices(std::shared_ptr<IGuiController> controller) {
    TrayServices services;
    services.programVersion = [] { return GetProgramVersion(); };
    services.flashVersion = [] { return sswtl::FlashControl::GetFlashVersion(); };
    services.latestPluginVersion = [] { return sswtl::FlashControl::GetLatestPluginVersion(); };
    services.isShareable = [](IGUI::WindowHandle window, plat::IWindowInfoSource& facts) {
        return IsShareableTopLevelWindow(window, facts);
    };
    services.lyncInstalled = [] { return IsLyncInstalled(); };
    services.lyncIntegrated = [] { return IsLyncIntegrated(); };
    services.installLync = [] { InstallLyncIntegration(); };
    services.removeLync = [] { RemoveLyncIntegration(); };
    // Without a controller makeDialog stays unset. With one, the lambda's captured copy keeps the
    // controller alive as long as the services do.
    if (controller) {
        services.makeDialog = [controller](std::unique_ptr<ActionRequest> request,
                                           plat::ui::WindowId main) -> std::shared_ptr<ITrayDialog> {
            if (!request) return nullptr;
            return std::make_shared<NotificationDialog>(std::move(request), main, controller);
        };
    }
    return services;
}
