/*
 * Builds and reads the protobuf bytes of the two payload messages by hand. Writing first sums the
 * size of the inner message, because its length stands before its fields, then appends the fields
 * in a fixed order. Reading walks the same order with one offset that the helpers move forward,
 * and gives up at the first departure from it. The views borrow from the body; request_message and
 * response_message copy them into real messages.
 */
#include "bosh/common/payload_wire.h"

#include "bosh/protocol/bosh.pb.h"

namespace bosh {

namespace {

// Field keys: field number << 3 | wire type (0 varint, 2 length-delimited).
constexpr char kType = 0x08;
// Field 3, length-delimited: 3 << 3 | 2 is 0x1a. Both messages share the number, so one envelope
// serves both.
constexpr char kPayloadMessage = 0x1a;  // Request.payload_request, Response.payload_response
constexpr char kRid = 0x08;
constexpr char kSid = 0x12;
constexpr char kRequestPayload = 0x1a;
constexpr char kResponsePayload = 0x0a;
constexpr char kCtrl = 0x2a;
constexpr char kAction = 0x08;
constexpr char kPayloadType = 2;  // Request::PAYLOAD, Response::PAYLOAD

// Seven bits go in a byte: 127 takes one, 300 takes two, and zero still takes one.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void put_varint(std::string& out, std::uint64_t v) {
  char bytes[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    bytes[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  bytes[n++] = static_cast<char>(v);
  out.append(bytes, n);
}

// The leading 1 is the key, which fits one byte only for field numbers up to 15.
std::size_t field_size(std::size_t length) { return 1 + varint_size(length) + length; }

constexpr std::size_t kCtrlSize = 4;  // key, length 2, action key, action

void put_ctrl(std::string& out, payload_wire::action ctrl) {
  const char bytes[kCtrlSize] = {kCtrl, 2, kAction, static_cast<char>(ctrl)};
  out.append(bytes, kCtrlSize);
}

// The shortest varint at data, as serialising writes it.
bool get_varint(std::string_view data, std::size_t& at, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; at < data.size() && shift < 64; shift += 7) {
    const auto byte = static_cast<unsigned char>(data[at++]);
    // The tenth byte holds the 64th bit only: more is no value serialising writes.
    if (shift == 63 && byte > 1) return false;
    v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    // A value padded with empty high groups is refused: 0x80 0x00 reads as 0 in two bytes, but
    // varint_size(0) is 1. 0xac 0x02 passes as 44 + 256 = 300.
    if ((byte & 0x80) == 0) return varint_size(v) == static_cast<std::size_t>(shift / 7 + 1);
  }
  return false;
}

}  // namespace

namespace {

// body becomes the envelope's type and the head of its payload message of
// inner bytes, with room for them.
void begin_envelope(std::string& body, std::size_t inner) {
  body.clear();
  // The exact final size, so the appends that follow need no reallocation. A response with a
  // 3-byte payload and no flow control has inner 5 and a body of 9 bytes.
  body.reserve(2 + 1 + varint_size(inner) + inner);
  body.push_back(kType);
  body.push_back(kPayloadType);
  body.push_back(kPayloadMessage);
  put_varint(body, inner);
}

void put_bytes(std::string& body, char key, std::string_view bytes) {
  body.push_back(key);
  put_varint(body, bytes.size());
  body.append(bytes);
}

}  // namespace

void payload_wire::write_request(std::string& body, std::int64_t rid, std::string_view sid,
                                 const std::string_view* payload, action ctrl) {
  // This sum must match the bytes appended below, or the length written ahead of them is wrong. A
  // negative rid, cast to unsigned, takes ten bytes.
  begin_envelope(body, 1 + varint_size(static_cast<std::uint64_t>(rid)) + field_size(sid.size()) +
                           (payload ? field_size(payload->size()) : 0) + (ctrl != 0 ? kCtrlSize : 0));
  body.push_back(kRid);
  put_varint(body, static_cast<std::uint64_t>(rid));
  put_bytes(body, kSid, sid);
  // An empty payload is still written, as key and length 0; only a null pointer leaves the field
  // out.
  if (payload) put_bytes(body, kRequestPayload, *payload);
  if (ctrl != 0) put_ctrl(body, ctrl);
}

void payload_wire::write_response(std::string& body, const std::string_view* payload, action ctrl) {
  begin_envelope(body, (payload ? field_size(payload->size()) : 0) + (ctrl != 0 ? kCtrlSize : 0));
  if (payload) put_bytes(body, kResponsePayload, *payload);
  if (ctrl != 0) put_ctrl(body, ctrl);
}

namespace {

// Past the envelope's type and the key of its payload message: true when
// the message's length is exactly the rest of body.
bool read_envelope(std::string_view body, std::size_t& at) {
  std::uint64_t inner = 0;
  at = 3;
  // The size test guards the three lookups. The final equality refuses both a cut body and bytes
  // after the message.
  return body.size() >= 3 && body[0] == kType && body[1] == kPayloadType && body[2] == kPayloadMessage &&
         get_varint(body, at, inner) && inner == body.size() - at;
}

// A length-delimited field with the given key, if it is next.
bool read_bytes(std::string_view body, std::size_t& at, char key, bool& present, std::string_view& bytes) {
  present = at < body.size() && body[at] == key;
  // An absent field is no failure: at stays put for the next reader, and the caller decides
  // whether the field was required.
  if (!present) return true;
  std::uint64_t length = 0;
  ++at;
  // Compared with what is left, because adding a huge length to at could wrap.
  if (!get_varint(body, at, length) || length > body.size() - at) return false;
  bytes = body.substr(at, static_cast<std::size_t>(length));
  at += static_cast<std::size_t>(length);
  return true;
}

// The flow control, if it is next, and nothing after it.
bool read_ctrl_to_end(std::string_view body, std::size_t at, payload_wire::action& ctrl) {
  ctrl = 0;
  if (at == body.size()) return true;
  if (body.size() - at != kCtrlSize || body[at] != kCtrl || body[at + 1] != 2 || body[at + 2] != kAction)
    return false;
  const char action = body[at + 3];
  if (action != FlowControl::BLOCK_SENDING && action != FlowControl::ALLOW_SENDING) return false;
  ctrl = action;
  return true;
}

}  // namespace

bool payload_wire::read_response(std::string_view body, response_view& out) {
  std::size_t at = 0;
  // Clears what an earlier call left; after a false return out may be partly filled.
  out = response_view();
  return read_envelope(body, at) && read_bytes(body, at, kResponsePayload, out.has_payload, out.payload) &&
         read_ctrl_to_end(body, at, out.ctrl);
}

bool payload_wire::read_request(std::string_view body, request_view& out) {
  std::size_t at = 0;
  std::uint64_t rid = 0;
  bool has_sid = false;
  out = request_view();
  // Each test reads where the last one stopped, so their order is the wire order. A missing rid or
  // sid fails, a missing payload does not.
  if (!read_envelope(body, at) || at == body.size() || body[at++] != kRid || !get_varint(body, at, rid) ||
      !read_bytes(body, at, kSid, has_sid, out.sid) || !has_sid ||
      !read_bytes(body, at, kRequestPayload, out.has_payload, out.payload)) {
    return false;
  }
  out.rid = static_cast<std::int64_t>(rid);
  return read_ctrl_to_end(body, at, out.ctrl);
}

namespace {

template <class Payload>
void set_payload_and_ctrl(Payload& message, bool has_payload, std::string_view payload,
                          payload_wire::action ctrl) {
  // Goes by the flag, not the size, so an empty payload stays distinct from an absent one.
  if (has_payload) message.set_payload(payload.data(), payload.size());
  if (ctrl != 0) message.mutable_ctrl()->set_action(static_cast<FlowControl::Action>(ctrl));
}

}  // namespace

Request payload_wire::request_message(const request_view& view) {
  Request message;
  message.set_type(Request::PAYLOAD);
  PayloadRequest* payload = message.mutable_payload_request();
  payload->set_rid(view.rid);
  payload->set_sid(view.sid.data(), view.sid.size());
  set_payload_and_ctrl(*payload, view.has_payload, view.payload, view.ctrl);
  return message;
}

Response payload_wire::response_message(const response_view& view) {
  Response message;
  message.set_type(Response::PAYLOAD);
  set_payload_and_ctrl(*message.mutable_payload_response(), view.has_payload, view.payload, view.ctrl);
  return message;
}

}  // namespace bosh
