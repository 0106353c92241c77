/*
 * Checks a direct reader and writer of payload messages byte for byte against the protobuf
 * classes. The first two tests build each combination of fields twice, once through the message
 * class and once through payload_wire, compare the bytes and then read them back through a view.
 * The last two feed hand-made bodies that the direct reader must refuse, and record whether
 * bosh::parse_message accepts them. The protobuf classes thus serve as the reference throughout,
 * so a change to the wire layout has to agree with them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bosh/common/parse_message.h"
#include "bosh/common/payload_wire.h"
#include "bosh/protocol/bosh.pb.h"

namespace {

using bosh::payload_wire;

const std::string kBig(300, 'x');  // a length of two varint bytes

// One combination of optional fields. An absent payload and an empty one are different shapes,
// because the empty one still puts a tag and a zero length on the wire. A ctrl of 0 stands for no
// ctrl field.
struct Shape {
  std::optional<std::string> payload;
  payload_wire::action ctrl;
};

// Gives 5 payloads times 3 ctrl values, 15 shapes. The 70000-byte payload needs a three-byte
// length, since two varint bytes reach only 16383, and its zero bytes would expose code that stops
// at a terminator.
std::vector<Shape> Shapes() {
  std::vector<Shape> shapes;
  for (const std::optional<std::string>& payload :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("abc"),
        std::optional<std::string>(kBig), std::optional<std::string>(std::string(70000, '\0'))}) {
    for (payload_wire::action ctrl : {0, 1, 2}) shapes.push_back({payload, ctrl});
  }
  return shapes;
}

template <class Payload>
void SetShape(Payload& message, const Shape& shape) {
  if (shape.payload) message.set_payload(*shape.payload);
  // mutable_ctrl() alone makes the submessage present, so it must not be called for 0, or the
  // reference would carry a ctrl field that the writer leaves out.
  if (shape.ctrl != 0) message.mutable_ctrl()->set_action(static_cast<bosh::FlowControl::Action>(shape.ctrl));
}

// Written straight, the bytes are those of the serialised message, for every
// field that may be present or absent and lengths of one, two and three
// varint bytes.
TEST(PayloadWireTest, WrittenRequestsAreTheSerialisedMessages) {
  // 127 and 128 lie on either side of the step from one varint byte to two, and -1 covers a value
  // with its top bit set.
  const std::vector<std::int64_t> rids = {
      0, 1, 127, 128, std::int64_t{1} << 40, std::numeric_limits<std::int64_t>::max(), -1};
  for (const Shape& shape : Shapes()) {
    for (std::int64_t rid : rids) {
      // The sid is set even when empty, so it is written with length zero. The 0xff bytes are not
      // valid UTF-8 and must pass through unchanged.
      for (const std::string& sid : {std::string(), std::string(8, '\xff'), kBig}) {
        bosh::Request request;
        request.set_type(bosh::Request::PAYLOAD);
        bosh::PayloadRequest* body = request.mutable_payload_request();
        body->set_rid(rid);
        body->set_sid(sid);
        SetShape(*body, shape);
        // The old content must be gone afterwards: a writer that appended would fail the
        // comparison.
        std::string written = "left over";
        // Absence is told by a null pointer, not by an empty view. The view is a named variable
        // because its address is passed on.
        const std::string_view payload =
            shape.payload ? std::string_view(*shape.payload) : std::string_view();
        payload_wire::write_request(written, rid, sid, shape.payload ? &payload : nullptr, shape.ctrl);
        ASSERT_EQ(written, request.SerializeAsString())
            << "rid " << rid << " sid " << sid.size() << " ctrl " << shape.ctrl;
        payload_wire::request_view view;
        ASSERT_TRUE(payload_wire::read_request(written, view));
        EXPECT_EQ(view.rid, rid);
        EXPECT_EQ(std::string(view.sid), sid);
        EXPECT_EQ(view.has_payload, shape.payload.has_value());
        EXPECT_EQ(std::string(view.payload), shape.payload.value_or(""));
        EXPECT_EQ(view.ctrl, shape.ctrl);
      }
    }
  }
}

TEST(PayloadWireTest, WrittenResponsesAreTheSerialisedMessagesAndReadBack) {
  for (const Shape& shape : Shapes()) {
    bosh::Response response;
    response.set_type(bosh::Response::PAYLOAD);
    SetShape(*response.mutable_payload_response(), shape);
    std::string written = "left over";
    const std::string_view payload = shape.payload ? std::string_view(*shape.payload) : std::string_view();
    payload_wire::write_response(written, shape.payload ? &payload : nullptr, shape.ctrl);
    ASSERT_EQ(written, response.SerializeAsString()) << "ctrl " << shape.ctrl;

    payload_wire::response_view view;
    ASSERT_TRUE(payload_wire::read_response(written, view));
    EXPECT_EQ(view.has_payload, shape.payload.has_value());
    EXPECT_EQ(std::string(view.payload), shape.payload.value_or(""));
    EXPECT_EQ(view.ctrl, shape.ctrl);
    if (view.has_payload) {
      // The view must point into written rather than at a copy, so it is valid only while that
      // string lives unchanged. An empty payload may sit right at the end, hence the inclusive
      // bounds.
      EXPECT_GE(view.payload.data(), written.data());
      EXPECT_LE(view.payload.data() + view.payload.size(), written.data() + written.size());
    }
  }
}

// A body for the direct reader to refuse. It is a std::string because several bodies contain zero
// bytes or are cut short on purpose.
struct Unread {
  const char* name;
  std::string body;
  bool parses;  // by the message class
};

// Each body is refused by the straight reader, and the message class parses
// it or not as expected.
template <class Message, class View>
void ExpectLeftToTheMessageClass(const std::vector<Unread>& cases, bool (*read)(std::string_view, View&)) {
  for (const Unread& c : cases) {
    View view;
    EXPECT_FALSE(read(c.body, view)) << c.name;
    Message parsed;
    EXPECT_EQ(bosh::parse_message(parsed, c.body), c.parses) << c.name;
  }
}

// Whatever is not laid out as serialising lays it out is left to the
// message class: valid encodings of other shapes and broken bytes alike.
TEST(PayloadWireTest, OtherBodiesAreLeftToTheMessageClass) {
  bosh::Response with_ack;
  with_ack.set_type(bosh::Response::PAYLOAD);
  with_ack.mutable_payload_response()->set_payload("p");
  with_ack.mutable_payload_response()->set_ack(5);
  bosh::Response terminate;
  terminate.set_type(bosh::Response::TERMINATE);
  terminate.mutable_terminate_response()->set_code(bosh::Error::SHUTDOWN);
  // Touching the submessage without setting a field makes it present with length zero, the
  // smallest body the direct reader still takes.
  bosh::Response empty_payload_message;
  empty_payload_message.set_type(bosh::Response::PAYLOAD);
  empty_payload_message.mutable_payload_response();
  const std::string good = empty_payload_message.SerializeAsString();
  // The explicit sizes keep embedded zeros. In "ctrl before payload" the length 7 covers four
  // bytes of ctrl and three of payload, valid but in the wrong order. In "long varint length" 83
  // 00 is 3 spelled in two bytes where one would do. In "truncated payload" the inner length says
  // 5 and one byte follows.
  const std::vector<Unread> cases = {
      {"with ack", with_ack.SerializeAsString(), true},
      {"terminate", terminate.SerializeAsString(), true},
      {"no payload message", std::string("\x08\x02", 2), true},
      {"ctrl before payload", std::string("\x08\x02\x1a\x07\x2a\x02\x08\x01\x0a\x01p", 11), true},
      {"payload twice", std::string("\x08\x02\x1a\x06\x0a\x01p\x0a\x01q", 10), true},
      {"long varint length", std::string("\x08\x02\x1a\x83\x00\x0a\x01p", 8), true},
      {"unknown action", std::string("\x08\x02\x1a\x04\x2a\x02\x08\x07", 8), false},
      {"truncated payload", std::string("\x08\x02\x1a\x03\x0a\x05p", 7), false},
      {"inner length too short", std::string("\x08\x02\x1a\x02\x0a\x01p", 7), false},
      {"trailing byte", good + "x", false},
      {"empty", "", false},
  };
  ExpectLeftToTheMessageClass<bosh::Response, payload_wire::response_view>(cases,
                                                                           &payload_wire::read_response);
  // The counterpart to the refusals: without it, a reader that refused everything would pass this
  // test.
  payload_wire::response_view view;
  ASSERT_TRUE(payload_wire::read_response(good, view));
  EXPECT_FALSE(view.has_payload);
  EXPECT_EQ(view.ctrl, 0);
}

TEST(PayloadWireTest, OtherRequestBodiesAreLeftToTheMessageClass) {
  bosh::Request with_ack;
  with_ack.set_type(bosh::Request::PAYLOAD);
  with_ack.mutable_payload_request()->set_rid(1);
  with_ack.mutable_payload_request()->set_sid("s");
  with_ack.mutable_payload_request()->set_ack(5);
  bosh::Request terminate;
  terminate.set_type(bosh::Request::TERMINATE);
  terminate.mutable_terminate_request()->set_rid(1);
  terminate.mutable_terminate_request()->set_sid("s");
  terminate.mutable_terminate_request()->set_code(bosh::Error::SHUTDOWN);
  // Dropping sid or rid fails in both parsers, while swapping them fails only in the direct one.
  // In "payload past the end" the outer length 9 is right, but the payload claims 9 bytes and has
  // two.
  const std::vector<Unread> cases = {
      {"with ack", with_ack.SerializeAsString(), true},
      {"terminate", terminate.SerializeAsString(), true},
      {"sid before rid", std::string("\x08\x02\x1a\x05\x12\x01s\x08\x01", 9), true},
      {"no sid", std::string("\x08\x02\x1a\x02\x08\x01", 6), false},
      {"no rid", std::string("\x08\x02\x1a\x03\x12\x01s", 7), false},
      {"payload past the end", std::string("\x08\x02\x1a\x09\x08\x01\x12\x01s\x1a\x09pp", 13), false},
      // Ten varint bytes whose last carries more than the 64th bit: no
      // serialising writes that.
      {"rid beyond 64 bits", std::string("\x08\x02\x1a\x0e\x08") + std::string(9, '\xff') + std::string("\x03\x12\x01s", 4),
       true},
  };
  ExpectLeftToTheMessageClass<bosh::Request, payload_wire::request_view>(cases, &payload_wire::read_request);
}

}  // namespace
