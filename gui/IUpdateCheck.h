#pragma once
// The update check that sswtl::Gui starts with its loop. It reports its end
// to the window it was made for (the tray GUI's hidden window) with
// UPDATER_FINISHED. Start and Stop come from the GUI thread.

class Updater;

namespace sswtl {

class IUpdateCheck {
public:
    virtual ~IUpdateCheck() = default;

    // Begins the automatic check; returns at once.
    virtual void Start() = 0;
    // Ends the check and joins its worker. quitting: the client is ending.
    virtual void Stop(bool quitting) = 0;
    // The updater the tray GUI keeps as the process's current one; null
    // when this check is none.
    virtual Updater* GetUpdater() { return nullptr; }
};

}  // namespace sswtl
