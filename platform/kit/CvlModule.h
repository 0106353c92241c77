#pragma once
// Reference-counted module start-up: the first CvlModuleInit of a module
// initialises the modules it depends on (in order), then runs its own
// initialise; the last CvlModuleUninit runs its uninitialise, then releases
// its dependencies in reverse order. A failed initialise undoes what was
// done and leaves the count at 0. One process-wide recursive lock serialises
// all of it, so an initialise may itself init other modules.

struct CvlModule {
  const char* name;
  bool (*initialize)(void);          // NULL: nothing to do
  void (*uninitialize)(void);        // NULL: nothing to do
  CvlModule* const* dependencies;    // NULL-terminated, or NULL
  int count;                         // under the lock; 0 at first
};

bool CvlModuleInit(CvlModule* module);
// Without a matching init it does nothing.
void CvlModuleUninit(CvlModule* module);
int CvlModuleCount(const CvlModule* module);

// The kit's own module: registers the kit's log categories.
CvlModule* CvlModuleOs();
