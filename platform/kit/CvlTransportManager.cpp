/*
 * Keeps a locked list of borrowed transport pointers, told apart by the name in their ops tables.
 * Register, Unregister and Find walk that list under one mutex held in the impl, so they may run
 * only between Construct and Destruct. Destruct frees the list and leaves the transports alone.
 */
#include "platform/kit/CvlTransportManager.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlTransport.h"

struct CvlTransportManagerImpl {
  std::mutex mutex;
  std::vector<CvlTransport*> transports;
};

CvlTransportManager* CvlTransportManagerGetDefault() {
  // Initialising a local static runs once even when threads race here; a failed construction is
  // remembered, so later calls give NULL too.
  static CvlTransportManager* manager = [] {
    static CvlTransportManager m;
    return CvlTransportManagerConstruct(&m);
  }();
  return manager;
}

CvlTransportManager* CvlTransportManagerConstruct(CvlTransportManager* manager) {
  manager->impl = new (std::nothrow) CvlTransportManagerImpl;
  return manager->impl ? manager : nullptr;
}

void CvlTransportManagerDestruct(CvlTransportManager* manager) {
  delete manager->impl;
  manager->impl = nullptr;
}

bool CvlTransportManagerRegisterTransport(CvlTransportManager* manager, CvlTransport* transport) {
  std::lock_guard<std::mutex> lock(manager->impl->mutex);
  // Registering the same transport twice also fails, because it meets its own name.
  for (CvlTransport* t : manager->impl->transports)
    if (std::strcmp(t->ops->name, transport->ops->name) == 0) return false;
  try {
    manager->impl->transports.push_back(transport);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void CvlTransportManagerUnregisterTransport(CvlTransportManager* manager, CvlTransport* transport) {
  std::lock_guard<std::mutex> lock(manager->impl->mutex);
  auto& list = manager->impl->transports;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == transport) {
      list.erase(it);
      return;
    }
  }
}

CvlTransport* CvlTransportManagerFind(CvlTransportManager* manager, const char* name) {
  {
    // The inner block drops the lock before the error is logged, so logging never runs under it.
    std::lock_guard<std::mutex> lock(manager->impl->mutex);
    for (CvlTransport* t : manager->impl->transports)
      if (name && std::strcmp(t->ops->name, name) == 0) return t;
  }
  CvlLogFormat(CvlLogKitCategory(), CVL_LOG_ERROR, "No transport registered for type %s", name ? name : "(null)");
  return nullptr;
}
