#pragma once
// Finds transports by their exact name ("TCP" is not "tcp"). Any thread
// (one lock). Registered transports must outlive their registration.

struct CvlTransport;
struct CvlTransportManagerImpl;

struct CvlTransportManager {
  CvlTransportManagerImpl* impl;
};

// The process's manager.
CvlTransportManager* CvlTransportManagerGetDefault();
CvlTransportManager* CvlTransportManagerConstruct(CvlTransportManager* manager);
void CvlTransportManagerDestruct(CvlTransportManager* manager);
// False when a transport of that name is registered already, or out of memory.
bool CvlTransportManagerRegisterTransport(CvlTransportManager* manager, CvlTransport* transport);
void CvlTransportManagerUnregisterTransport(CvlTransportManager* manager, CvlTransport* transport);
// NULL, with "No transport registered for type %s" logged, when none.
CvlTransport* CvlTransportManagerFind(CvlTransportManager* manager, const char* name);
