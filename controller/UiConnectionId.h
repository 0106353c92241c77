#pragma once
// The connection ids that name no single web UI connection, for
// ProxyController::SendToUi and the senders bound to it.

// The controlling connection, or every message connection while none
// controls.
constexpr int kControllingUiConnection = -1;
// Every open message connection, whichever controls: what every page of the
// meeting must learn (a call's end, its mute state) when the page that
// placed the call is not the one sharing the screen.
constexpr int kEveryUiConnection = -2;
