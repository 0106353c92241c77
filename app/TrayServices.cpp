#include "app/TrayServices.h"

#include <memory>

#include "app/EnvironmentFunctions.h"
#include "app/Lync.h"
#include "app/ProgramVersion.h"
#include "platform/TopLevelWindows.h"

TrayServices MakeTrayServices() {
    TrayServices services;
    services.programVersion = [] { return GetProgramVersion(); };
    auto windows = std::make_shared<plat::ui::X11WindowInfoSource>();
    services.isShareable = [windows](IGUI::WindowHandle window) { return IsShareableTopLevelWindow(window, *windows); };
    services.lyncInstalled = [] { return IsLyncInstalled(); };
    services.lyncIntegrated = [] { return IsLyncIntegrated(); };
    services.installLync = [] { InstallLyncIntegration(); };
    services.removeLync = [] { RemoveLyncIntegration(); };
    return services;
}
