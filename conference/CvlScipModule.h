#pragma once
// Start-up of the SCIP messages: callers initialise it before they build,
// write or read a SCIP document, and uninitialise it once per initialise.

// The first call brings up the kit layers the records and the reader need;
// false, the count unchanged, when one of them fails.
bool CvlScipInitialize();
// The call that brings the count back to zero releases them in reverse
// order; without a matching initialise it does nothing.
void CvlScipUninitialize();
// How many initialises are not yet matched.
int CvlScipInitializeCount();
