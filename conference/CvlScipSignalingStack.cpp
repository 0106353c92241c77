#include "conference/CvlScipSignalingStack.h"

#include <string>

#include "conference/CvlRemoteEntity.h"
#include "conference/CvlScipModule.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlModule.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"
#include "platform/kit/CvlTransportManager.h"

namespace {

bool InitializeModule() {
  if (!CvlScipInitialize()) return false;
  if (!CvlProtocolStackInitialize()) {
    CvlScipUninitialize();
    return false;
  }
  CvlScipSignalingLog();
  CvlScipSessionDialogLog();
  return true;
}

void UninitializeModule() {
  CvlProtocolStackUninitialize();
  CvlScipUninitialize();
}

CvlModule* const kDependencies[] = {CvlModuleOs(), nullptr};
CvlModule g_module = {"ScipSignaling", InitializeModule, UninitializeModule, kDependencies, 0};

std::string Text(const CvlUri* uri) {
  CvlString out;
  CvlStringConstruct(&out, uri->allocator);
  CvlUriToText(uri, &out);
  std::string text(CvlStringCStr(&out), CvlStringLength(&out));
  CvlStringDestruct(&out);
  return text;
}

}  // namespace

bool CvlScipSignalingStackInitialize() { return CvlModuleInit(&g_module); }
void CvlScipSignalingStackUninitialize() { CvlModuleUninit(&g_module); }

CvlLogCategory* CvlScipSignalingLog() {
  static CvlLogCategory* const category = CvlLogRegisterCategory("CvlScipSignaling", "SCIP Signaling Stack");
  return category;
}

CvlLogCategory* CvlScipSessionDialogLog() {
  static CvlLogCategory* const category = CvlLogRegisterCategory("CvlScipSessionDialog", "SCIP Session Dialog");
  return category;
}

CvlScipSignalingStack* CvlScipSignalingStackConstruct(CvlScipSignalingStack* s, CvlSocketTimerLoop* timerLoop,
                                                      CvlAllocator* allocator) {
  allocator = allocator ? allocator : CvlAllocatorDefault();
  s->timerLoop = timerLoop;
  s->allocator = allocator;
  if (!CvlCriticalSectionInit(&s->dialogLock)) return nullptr;
  if (!CvlCriticalSectionInit(&s->handlerLock)) {
    CvlCriticalSectionDelete(&s->dialogLock);
    return nullptr;
  }
  if (!CvlProtocolStackConstruct(&s->protocolStack, timerLoop, s, allocator)) {
    CvlCriticalSectionDelete(&s->handlerLock);
    CvlCriticalSectionDelete(&s->dialogLock);
    return nullptr;
  }
  CvlProtocolStackStreamParamsConstruct(&s->streamParams);
  CvlProtocolStackDatagramParamsConstruct(&s->datagramParams);
  CvlVector_CvlUriConstruct(&s->listenerUris, allocator);
  if (!CvlCmcpSignalingStackConstruct(&s->cmcp, timerLoop, allocator)) {
    CvlVector_CvlUriDestruct(&s->listenerUris);
    CvlProtocolStackDestruct(&s->protocolStack);
    CvlCriticalSectionDelete(&s->handlerLock);
    CvlCriticalSectionDelete(&s->dialogLock);
    return nullptr;
  }
  s->streamParams.sendDelay = 0;
  s->datagramParams.sendDelay = 0;
  s->nextDialog = 1;
  return s;
}

void CvlScipSignalingStackDestruct(CvlScipSignalingStack* s) {
  CvlProtocolStackStop(&s->protocolStack);
  CvlCmcpSignalingStackStop(&s->cmcp);
  CvlCmcpSignalingStackDestruct(&s->cmcp);
  CvlVector_CvlUriDestruct(&s->listenerUris);
  CvlProtocolStackDestruct(&s->protocolStack);
  CvlCriticalSectionDelete(&s->handlerLock);
  CvlCriticalSectionDelete(&s->dialogLock);
}

bool CvlScipSignalingStackAddListener(CvlScipSignalingStack* s, const CvlUri* uri,
                                      const CvlTransportAddress* address) {
  CvlTransport* transport = address->transport;
  const CvlProtocolStackParams* params =
      transport->ops->connectionOriented ? &s->streamParams : &s->datagramParams;
  const std::string text = Text(uri);
  if (!CvlProtocolStackAddTransport(&s->protocolStack, transport, params) ||
      !CvlProtocolStackAddListener(&s->protocolStack, text.c_str(), transport, address)) {
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "Could not bind to SCIP signaling address %s:%u. (Port in use?)",
                 CvlStringCStr(&uri->host), uri->port);
    return false;
  }
  CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_INFO, "Added listener: %s", text.c_str());
  if (CvlVector_CvlUriSize(&s->listenerUris) == 0) CvlCmcpSignalingStackAddTunnel(&s->cmcp, text.c_str());
  return CvlVector_CvlUriPushBack(&s->listenerUris, uri);
}

bool CvlScipSignalingStackStart(CvlScipSignalingStack* s) {
  if (!CvlCmcpSignalingStackStart(&s->cmcp)) return false;
  if (!CvlProtocolStackStart(&s->protocolStack)) {
    CvlCmcpSignalingStackStop(&s->cmcp);
    return false;
  }
  return true;
}

void CvlScipSignalingStackStop(CvlScipSignalingStack* s) {
  CvlProtocolStackStop(&s->protocolStack);
  CvlCmcpSignalingStackStop(&s->cmcp);
}

CvlRemoteEntity* CvlScipSignalingStackGetRemoteByUri(CvlScipSignalingStack* s, const CvlUri* uri) {
  if (CvlStringCompareCStr(&uri->scheme, "scip") != 0) {
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "Invalid URI. Not SCIP");
    return nullptr;
  }
  const CvlUriParameter* transportName = CvlUriFindParameter(uri, "transport");
  if (!transportName) {
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "URI does not specify a transport");
    return nullptr;
  }
  const char* name = CvlStringCStr(&transportName->value);
  CvlTransport* transport = CvlTransportManagerFind(CvlTransportManagerGetDefault(), name);
  if (!transport) {
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "No transport registered for %s", name);
    return nullptr;
  }
  CvlUri key;
  if (!CvlUriConstructCopy(&key, uri)) return nullptr;
  CvlUriClearUser(&key);
  const std::string keyText = Text(&key);
  CvlUriDestruct(&key);
  const std::string hostPort = std::string(CvlStringCStr(&uri->host)) + ":" + std::to_string(uri->port);
  CvlTransportAddress address;
  CvlRemoteEntity* remote = nullptr;
  if (CvlTransportAddressConstructFromText(&address, transport, hostPort.c_str(), s->allocator))
    remote = CvlProtocolStackGetOrCreateRemote(&s->protocolStack, keyText.c_str(), &address);
  CvlTransportAddressDestruct(&address);
  return remote;
}
