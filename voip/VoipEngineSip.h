#pragma once
// The SIP half of the VoIP engine: one per engine, with its own SIP event
// thread, the media engine and at most one SIP session at a time. The engine
// class exposes it as its nested name (VoipEngine::Sip is this type).

#include <memory>
#include <string>

#include "voip/SsVoip.h"

namespace norv::impl {

class SipSession;
class VoipEngine;
class VoipEngineRtp;
class Waiter;

class VoipEngineSip {
 public:
  // Ends the session (or reports the hang-up when there is none) and then
  // stops the event loop. Any thread, any number of times; never throws.
  virtual void Shutdown() = 0;
  // The one session; throws ExceptionBase<VoipEngineSip> "I already have a
  // session instance" while another lives. hint: the SIP URI to be called.
  virtual std::shared_ptr<SipSession> CreateSipSession(const std::string& hint,
                                                       bool sip_over_transport_lib) = 0;
  // The media engine; this object keeps it.
  virtual VoipEngineRtp* GetRtp() = 0;
  // The hang-up report Shutdown uses when it finds no session.
  virtual void SetCallback(SsVoip::HangupCallback callback) = 0;
  virtual ~VoipEngineSip() = default;

  // A running stack for the engine: returns once its event loop runs.
  // callWaiter is the engine's call waiter: engaged now, released when the
  // event thread has ended. Throws ExceptionBase<VoipEngineSip>
  // "Initialization of VoIP failed." when the loop could not start.
  static std::shared_ptr<VoipEngineSip> CreateInstance(const std::shared_ptr<VoipEngine>& owner,
                                                       const std::shared_ptr<Waiter>& callWaiter);
};

}  // namespace norv::impl
