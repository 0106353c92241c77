#pragma once
// The update check until the one that asks the service takes its place: it
// ends at once without installing anything (UPDATER_FINISHED with wparam
// 0, posted to the window it reports to), so the meeting window shows.

#include "gui/IUpdateCheck.h"
#include "platform/WindowId.h"

namespace sswtl {

class InstantUpdateCheck : public IUpdateCheck {
public:
    explicit InstantUpdateCheck(plat::ui::WindowId notify) : notify_(notify) {}
    void Start() override;
    void Stop(bool) override {}

private:
    const plat::ui::WindowId notify_;
};

}  // namespace sswtl
