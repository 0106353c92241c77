#include "rfb_ex/CallbackHandler.h"

#include <google/protobuf/stubs/common.h>

#include <string>
#include <utility>

#include "rfb_ex.pb.h"

namespace RfbEx {

namespace {
// Checks once, before the first message, that the headers the code was
// generated with match the linked runtime.
void VerifyRuntime() {
  static const bool verified = [] {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    return true;
  }();
  (void)verified;
}
}  // namespace

void CallbackHandler::UpdateRequested(int incremental, int slotId, OpaqueSender sender) {
  senders_[slotId] = std::move(sender);
  UpdateRequestReceived(incremental, slotId);
}

void CallbackHandler::ExtensionMessage(int type, int length, const void* bytes) {
  if (type != kIdle || length < 0 || (length > 0 && bytes == nullptr)) return;
  VerifyRuntime();
  rfb_ex::Idle idle;
  // ParseFromArray fails on a message without its required time.
  if (!idle.ParseFromArray(bytes, length)) return;
  OnIdle(idle.time());
}

void CallbackHandler::SendIdle(int clientId, int time) {
  const auto found = senders_.find(clientId);
  if (found == senders_.end() || !found->second) return;
  VerifyRuntime();
  rfb_ex::Idle idle;
  idle.set_time(time);
  std::string bytes;
  if (!idle.SerializeToString(&bytes)) return;
  found->second(kIdle, static_cast<int>(idle.ByteSizeLong()), bytes.data());
}

void CallbackHandler::ForgetClient(int clientId) { senders_.erase(clientId); }

}  // namespace RfbEx
