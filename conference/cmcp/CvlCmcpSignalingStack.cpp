#include "conference/cmcp/CvlCmcpSignalingStack.h"

#include <mutex>
#include <new>

struct CvlCmcpStackRecord {
  std::mutex lock;
  bool started = false;
  std::vector<std::string> tunnels;
  std::vector<std::string> packets;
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

void CvlCmcpSignalingStackProcessTunnelPacket(CvlCmcpSignalingStack* stack, void*, const char* text,
                                              size_t length) {
  std::lock_guard<std::mutex> hold(stack->record->lock);
  stack->record->packets.emplace_back(text, length);
}

std::vector<std::string> CvlCmcpSignalingStackTunnels(CvlCmcpSignalingStack* stack) {
  std::lock_guard<std::mutex> hold(stack->record->lock);
  return stack->record->tunnels;
}

bool CvlCmcpSignalingStackIsStarted(CvlCmcpSignalingStack* stack) {
  std::lock_guard<std::mutex> hold(stack->record->lock);
  return stack->record->started;
}
