#pragma once
// The wire form of the two messages that carry a tunnel's bytes, the PAYLOAD
// request and the PAYLOAD response, written and read without the message
// classes: written, it is byte for byte what serialising the message gives,
// with the payload copied once, straight into the body; read, the payload is
// a view into the body. Only the layout that serialising gives is read so;
// any other encoding is the message classes' to parse.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bosh {

class Request;
class Response;

class payload_wire {
 public:
  // The flow control a message carries: 0 none, else the FlowControl
  // action (BLOCK_SENDING or ALLOW_SENDING).
  using action = int;

  // body becomes Request {PAYLOAD, payload_request {rid, sid, payload when
  // given, ctrl when action is not 0}}.
  static void write_request(std::string& body, std::int64_t rid, std::string_view sid,
                            const std::string_view* payload, action ctrl);
  // body becomes Response {PAYLOAD, payload_response {payload when given,
  // ctrl when action is not 0}}.
  static void write_response(std::string& body, const std::string_view* payload, action ctrl);

  struct response_view {
    bool has_payload = false;
    std::string_view payload;
    action ctrl = 0;
  };
  // True when body is a PAYLOAD response laid out as write_response lays
  // it out; out's payload then points into body.
  static bool read_response(std::string_view body, response_view& out);

  struct request_view {
    std::int64_t rid = 0;
    std::string_view sid;
    bool has_payload = false;
    std::string_view payload;
    action ctrl = 0;
  };
  // The same for a PAYLOAD request as write_request lays it out.
  static bool read_request(std::string_view body, request_view& out);

  // The messages the views stand for, for the log lines that show them.
  static Request request_message(const request_view& view);
  static Response response_message(const response_view& view);
};

}  // namespace bosh
