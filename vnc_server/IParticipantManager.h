#pragma once
// IParticipantManager: the owner of a reflector (the screen-sharing
// session). Called from inside the reflector's locked entries.

#include <memory>
#include <string>

class IParticipant;

class IParticipantManager {
 public:
  virtual ~IParticipantManager() = default;
  // A slot of this peer was rejected or closed by the protocol code.
  virtual void ParticipantRemoved(const std::shared_ptr<IParticipant>& participant) = 0;
  // Names the session in the reflector's log lines.
  virtual std::string GetSessionName() = 0;
};
