// The tunnel's straight reader of payload messages against the message
// classes: any body it takes, they parse too, to the same fields, and
// writing those fields gives the body back byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bosh/common/parse_message.h"
#include "bosh/common/payload_wire.h"
#include "bosh/protocol/bosh.pb.h"

namespace {

using bosh::payload_wire;

// Yields 0 when the message has no control part, so the view's ctrl must be 0 as well for such a
// body.
template <class Payload>
payload_wire::action ActionOf(const Payload& message) {
  return message.has_ctrl() ? message.ctrl().action() : 0;
}

void CheckRequest(std::string_view body) {
  payload_wire::request_view view;
  // A refusal ends the check before the message classes are asked, so a body they would take and
  // this reader refuses still passes.
  if (!payload_wire::read_request(body, view)) return;
  bosh::Request parsed;
  if (!bosh::parse_message(parsed, std::string(body)) || parsed.type() != bosh::Request::PAYLOAD ||
      !parsed.has_payload_request())
    __builtin_trap();
  const bosh::PayloadRequest& p = parsed.payload_request();
  // Comparing has_payload as well as the bytes tells an empty payload from a missing one. An ack
  // has no counterpart in the comparison: a body carrying one must have been refused.
  if (p.rid() != view.rid || p.sid() != view.sid || p.has_payload() != view.has_payload ||
      p.payload() != view.payload || p.has_ack() || ActionOf(p) != view.ctrl)
    __builtin_trap();
  std::string again;
  // Null stands for a missing payload; a present but empty one goes in as a pointer to an empty
  // view.
  payload_wire::write_request(again, view.rid, view.sid, view.has_payload ? &view.payload : nullptr,
                              view.ctrl);
  // Fields in another order could parse to equal values yet trap here, so the reader may accept
  // only the writer's own encoding.
  if (again != body) __builtin_trap();
}

void CheckResponse(std::string_view body) {
  payload_wire::response_view view;
  if (!payload_wire::read_response(body, view)) return;
  bosh::Response parsed;
  if (!bosh::parse_message(parsed, std::string(body)) || parsed.type() != bosh::Response::PAYLOAD ||
      !parsed.has_payload_response())
    __builtin_trap();
  const bosh::PayloadResponse& p = parsed.payload_response();
  // Ack, report and time must each be absent from whatever the reader accepted.
  if (p.has_payload() != view.has_payload || p.payload() != view.payload || p.has_ack() || p.has_report() ||
      p.has_time() || ActionOf(p) != view.ctrl)
    __builtin_trap();
  std::string again;
  payload_wire::write_response(again, view.has_payload ? &view.payload : nullptr, view.ctrl);
  if (again != body) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Both checks get the same bytes, and a refusal in the first does not skip the second.
  CheckRequest(body);
  CheckResponse(body);
  return 0;
}
