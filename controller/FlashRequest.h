#pragma once
// The container requests of the hosted web UI, one operation each; the
// call channel's dispatcher calls them on the GUI thread.

#include <string>

class FlashRequest {
public:
    virtual ~FlashRequest() = default;

    virtual void OnContainerProbe(const std::string& arguments) = 0;
    virtual void OnVideoCoordinates(int x, int y, int width, int height) = 0;
    virtual void OnAppCloseWarningMessage(const std::string& title, const std::string& message) = 0;
    virtual void OnQuitApplication() = 0;
    virtual void OnReloadFlash() = 0;
    virtual void OnOpenUrl(const std::string& url) = 0;
    virtual void OnZederidInfo(const std::string& zederidId, const std::string& status,
                               const std::string& zederidUrl, const std::string& role) = 0;
    virtual void OnGetVideoCfg(const std::string& arguments) = 0;
    virtual void OnSetVideoCfg(const std::string& arguments) = 0;
    virtual void OnUserLoggedIn(const std::string& arguments) = 0;
    virtual void OnLatestPluginVersion(const std::string& arguments) = 0;
};
