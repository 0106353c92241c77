#pragma once
// Stand-in for the CMCP signalling stack that the SCIP stack embeds, until
// the conference membership stack replaces it: it keeps what it is asked to
// do (started or not, the tunnel URIs, the tunnel packets) so that the SCIP
// stack's use of it can be checked. Any thread (one lock).

#include <cstddef>
#include <string>
#include <vector>

struct CvlAllocator;
struct CvlSocketTimerLoop;

struct CvlCmcpStackRecord;

struct CvlCmcpSignalingStack {
  CvlCmcpStackRecord* record;  // started or not, tunnel URIs, tunnel packets
  CvlSocketTimerLoop* timerLoop;
  CvlAllocator* allocator;
};

CvlCmcpSignalingStack* CvlCmcpSignalingStackConstruct(CvlCmcpSignalingStack* stack, CvlSocketTimerLoop* timerLoop,
                                                      CvlAllocator* allocator);
void CvlCmcpSignalingStackDestruct(CvlCmcpSignalingStack* stack);
bool CvlCmcpSignalingStackStart(CvlCmcpSignalingStack* stack);
void CvlCmcpSignalingStackStop(CvlCmcpSignalingStack* stack);
// The SCIP listener's URI text, under which CMCP packets travel in SCIP
// sessions.
bool CvlCmcpSignalingStackAddTunnel(CvlCmcpSignalingStack* stack, const char* listenerUri);
void CvlCmcpSignalingStackProcessTunnelPacket(CvlCmcpSignalingStack* stack, void* session, const char* text,
                                              size_t length);
// No memberships exist yet: the target's text is recorded and NULL returned.
void* CvlCmcpSignalingStackCreateMembership(CvlCmcpSignalingStack* stack, const char* target, void* listener);
void CvlCmcpSignalingStackSetConferenceHandler(CvlCmcpSignalingStack* stack, void* handler, void* user);
void CvlCmcpSignalingStackSetSubscriptionHandler(CvlCmcpSignalingStack* stack, void* handler, void* user);
// Copies of what was recorded.
std::vector<std::string> CvlCmcpSignalingStackTunnels(CvlCmcpSignalingStack* stack);
struct CvlCmcpTunnelPacket {
  void* session;
  std::string text;
};
std::vector<CvlCmcpTunnelPacket> CvlCmcpSignalingStackPackets(CvlCmcpSignalingStack* stack);
std::vector<std::string> CvlCmcpSignalingStackMemberships(CvlCmcpSignalingStack* stack);
void* CvlCmcpSignalingStackConferenceHandler(CvlCmcpSignalingStack* stack);
void* CvlCmcpSignalingStackSubscriptionHandler(CvlCmcpSignalingStack* stack);
bool CvlCmcpSignalingStackIsStarted(CvlCmcpSignalingStack* stack);
