#include "conference/cmcp/CvlCmcpSignalingStack.h"

#include <mutex>
#include <new>

struct CvlCmcpStackRecord {
  std::mutex lock;
  bool started = false;
  std::vector<std::string> tunnels;
  std::vector<CvlCmcpTunnelPacket> packets;
  std::vector<std::string> memberships;
  void* conferenceHandler = nullptr;
  void* subscriptionHandler = nullptr;
};

CvlCmcpSignalingStack* CvlCmcpSignalingStackConstruct(CvlCmcpSignalingStack* stack, CvlSocketTimerLoop* timerLoop,
                                                      CvlAllocator* allocator) {
  stack->record = new (std::nothrow) CvlCmcpStackRecord;
  stack->timerLoop = timerLoop;
  stack->allocator = allocator;
  return stack->record ? stack : nullptr;
}

void CvlCmcpSignalingStackDestruct(CvlCmcpSignalingStack* stack) {
  delete stack->record;
  stack->record = nullptr;
}

bool CvlCmcpSignalingStackStart(CvlCmcpSignalingStack* stack) {
  std::lock_guard<std::mutex> hold(stack->record->lock);
  if (stack->record->started) return false;
  stack->record->started = true;
  return true;
}

void CvlCmcpSignalingStackStop(CvlCmcpSignalingStack* stack) {
  std::lock_guard<std::mutex> hold(stack->record->lock);
  stack->record->started = false;
}

bool CvlCmcpSignalingStackAddTunnel(CvlCmcpSignalingStack* stack, const char* listenerUri) {
  std::lock_guard<std::mutex> hold(stack->record->lock);
  stack->record->tunnels.emplace_back(listenerUri);
  return true;
}

void CvlCmcpSignalingStackProcessTunnelPacket(CvlCmcpSignalingStack* stack, void* session, const char* text,
                                              size_t length) {
  std::lock_guard<std::mutex> hold(stack->record->lock);
  stack->record->packets.push_back(CvlCmcpTunnelPacket{session, std::string(text, length)});
}

void* CvlCmcpSignalingStackCreateMembership(CvlCmcpSignalingStack* stack, const char* target, void*) {
  std::lock_guard<std::mutex> hold(stack->record->lock);
  stack->record->memberships.emplace_back(target);
  return nullptr;
}

void CvlCmcpSignalingStackSetConferenceHandler(CvlCmcpSignalingStack* stack, void* handler, void*) {
  std::lock_guard<std::mutex> hold(stack->record->lock);
  stack->record->conferenceHandler = handler;
}

void CvlCmcpSignalingStackSetSubscriptionHandler(CvlCmcpSignalingStack* stack, void* handler, void*) {
  std::lock_guard<std::mutex> hold(stack->record->lock);
  stack->record->subscriptionHandler = handler;
}

std::vector<CvlCmcpTunnelPacket> CvlCmcpSignalingStackPackets(CvlCmcpSignalingStack* stack) {
  std::lock_guard<std::mutex> hold(stack->record->lock);
  return stack->record->packets;
}

std::vector<std::string> CvlCmcpSignalingStackMemberships(CvlCmcpSignalingStack* stack) {
  std::lock_guard<std::mutex> hold(stack->record->lock);
  return stack->record->memberships;
}

void* CvlCmcpSignalingStackConferenceHandler(CvlCmcpSignalingStack* stack) {
  std::lock_guard<std::mutex> hold(stack->record->lock);
  return stack->record->conferenceHandler;
}

void* CvlCmcpSignalingStackSubscriptionHandler(CvlCmcpSignalingStack* stack) {
  std::lock_guard<std::mutex> hold(stack->record->lock);
  return stack->record->subscriptionHandler;
}

std::vector<std::string> CvlCmcpSignalingStackTunnels(CvlCmcpSignalingStack* stack) {
  std::lock_guard<std::mutex> hold(stack->record->lock);
  return stack->record->tunnels;
}

bool CvlCmcpSignalingStackIsStarted(CvlCmcpSignalingStack* stack) {
  std::lock_guard<std::mutex> hold(stack->record->lock);
  return stack->record->started;
}
