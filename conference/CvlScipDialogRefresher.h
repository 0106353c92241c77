#pragma once
// Keeps a dialog alive and notices a silent peer: a refresh command every
// half interval (skipped while the peer has been heard from since the
// last watchdog round) and a 30 s watchdog that ends the dialog when
// nothing at all arrived in a whole round. Timers run on the stack's timer
// loop; the failure callback runs there or on the reply's thread, without
// the refresher's lock. Any thread.

#include <cstdint>

struct CvlScipCommandBody;
struct CvlScipDialog;
struct CvlScipDialogRefresher;

typedef void (*CvlScipRefreshFailed)(CvlScipDialog* dialog);

// Keeps a copy of refresh. NULL when out of memory.
CvlScipDialogRefresher* CvlScipDialogRefresherCreate(CvlScipDialog* dialog, const CvlScipCommandBody* refresh,
                                                     CvlScipRefreshFailed failed);
// Also from inside one of its own timers' callbacks (the dialog's last
// reference going there).
void CvlScipDialogRefresherDestroy(CvlScipDialogRefresher* refresher);
// Arms the refresh for interval/2 seconds (nothing sent now) and the
// watchdog for 30 s; nothing when already running.
void CvlScipDialogRefresherStart(CvlScipDialogRefresher* refresher, uint32_t intervalSeconds);
void CvlScipDialogRefresherStop(CvlScipDialogRefresher* refresher);
bool CvlScipDialogRefresherIsRunning(CvlScipDialogRefresher* refresher);
// The peer was heard from: a command, a reply or a refresh of its own.
void CvlScipDialogRefresherRecordActivity(CvlScipDialogRefresher* refresher);
