// The tunnel's client on a BOSH server's replies: the connector opens a
// session over real sockets to a server in this process, which answers the
// client's HTTP requests as the input says, in any order: a payload, flow
// control with a payload, a raw body, another status, raw bytes and then
// the end of the connection, a connection dropped unanswered, a TERMINATE;
// meanwhile the session's user writes and reads.
//
// Input: one byte (bit 0: the INIT is answered by the script too, else by
// a well-formed reply granting hold 1 and 2 requests; bit 1: the engine's
// connections are the URL-moniker client's, whose replies are read by the
// transfer library, so no raw bytes are sent then and a status other than
// 200 fails the exchange; the rest: the size of the user's reads), then
// steps of an op byte (kind: bits 0-2, which waiting request: the rest), a
// two-byte length and that many bytes.
//
// Checked against each reply read plainly (its own HTTP parser and the
// message class): the connect handler runs once, with success exactly when
// the INIT reply is within bounds, else with the error the reply names, and
// a failed INIT sends nothing more; a failed exchange is resent with the
// same RID and body, and the sixth failure of one request ends the session
// (a 407, the proxy's refusal of the login, ends it at the first);
// the reader gets the payloads of the replies in RID order, whatever order
// they came in, each once, and then the error of the first bad reply, after
// which the client's one TERMINATE names the fault; what the server
// receives is a prefix of what the user wrote, and all of it once the
// server has answered whatever waited while the session lives.
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bosh/client/connector.h"
#include "bosh/common/error.h"
#include "bosh/common/parse_message.h"
#include "bosh/common/session.h"
#include "bosh/protocol/bosh.pb.h"
#include "net/HttpClientSettings.h"
#include "net/HttpConnection.h"
#include "net/HttpResponse.h"
#include "net/HttpResponseParser.h"
#include "net/UrlMonikerWorker.h"
#include "tests/fuzz/FuzzSockets.h"
#include "tests/fuzz/FuzzSupport.h"

#ifndef NORV_BOSH_CLIENT_FUZZ_ENTRY
#define NORV_BOSH_CLIENT_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace {

using boost::system::error_code;
using fuzzsupport::Check;
using fuzzsupport::RunUntil;

constexpr int kAttempts = 6;  // the first exchange and its five resends
const char kSid[] = "fuzz-session";

enum Kind { kPayload, kFlow, kRawBody, kStatus, kRawHttp, kDrop, kTerminate, kWrite };

// For one run: the listener, with the socket client's look-up pointed at
// it, and the HTTP client of the engines to come chosen. What it changes
// for the process is put back after the run (the seeds also run among
// other tests).
class Setting {
 public:
  explicit Setting(bool url_moniker) {
    listener = fuzzsupport::LoopbackListener(port);
    http_client::connection::SetResolveHookForTest(
        [bound = port](const std::string&,
                       const std::string&) -> std::vector<std::pair<std::string, unsigned short>> {
          return {{"127.0.0.1", bound}};
        });
    http_client::USE_URL_MON() = url_moniker;
    http_client::BOSH_HTTP_CONNECTIONS() = 2;
    // The transfer library would take a proxy from the environment.
    if (const char* value = getenv("no_proxy")) no_proxy_ = value;
    setenv("no_proxy", "*", 1);
  }
  ~Setting() {
    http_client::connection::SetResolveHookForTest(nullptr);
    http_client::USE_URL_MON() = url_moniker_;
    http_client::BOSH_HTTP_CONNECTIONS() = connections_;
    if (no_proxy_) {
      setenv("no_proxy", no_proxy_->c_str(), 1);
    } else {
      unsetenv("no_proxy");
    }
  }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

  std::uint16_t port = 0;
  int listener = -1;

 private:
  bool url_moniker_ = http_client::USE_URL_MON();
  long connections_ = http_client::BOSH_HTTP_CONNECTIONS();
  std::optional<std::string> no_proxy_;
};

std::string Http(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string PayloadBody(const std::optional<std::string>& payload, int ctrl) {
  bosh::Response r;
  r.set_type(bosh::Response::PAYLOAD);
  bosh::PayloadResponse* p = r.mutable_payload_response();
  if (payload) p->set_payload(*payload);
  if (ctrl != 0) p->mutable_ctrl()->set_action(static_cast<bosh::FlowControl::Action>(ctrl));
  return r.SerializeAsString();
}

std::string InitBody(int requests, int hold, int major, int minor, const std::string& sid) {
  bosh::Response r;
  r.set_type(bosh::Response::INIT);
  bosh::InitResponse* init = r.mutable_init_response();
  init->set_sid(sid);
  init->mutable_ver()->set_major(major);
  init->mutable_ver()->set_minor(minor);
  init->set_wait(10);
  init->set_hold(hold);
  init->set_polling(0);
  init->set_inactivity(30);
  init->set_requests(requests);
  return r.SerializeAsString();
}

std::string TerminateBody(int code) {
  bosh::Response r;
  r.set_type(bosh::Response::TERMINATE);
  r.mutable_terminate_response()->set_code(static_cast<bosh::Error::Code>(code));
  return r.SerializeAsString();
}

// The replies a request may get whether it opens the session or not.
void OtherReply(int kind, const std::string& bytes, bool url_moniker, std::string& reply, bool& close) {
  switch (kind) {
    case kRawBody:
      reply = Http(200, bytes);
      break;
    case kStatus:
      // The transfer library waits past an interim (1xx) reply.
      reply = Http((url_moniker ? 200 : 100) + (bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0])) * 2, bytes);
      break;
    case kRawHttp:
      reply = bytes;
      close = true;
      break;
    case kDrop:
      close = true;
      break;
    case kTerminate:
      reply = Http(200, TerminateBody(bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % 13));
      break;
  }
}

// How one exchange ended for the client, read plainly: a reply with its
// status and body, or a failure that makes the client send again.
struct Exchange {
  bool answered = false;
  // A 407: the same login would be refused again, so it is never resent.
  bool refused = false;
  int status = 0;
  std::string body;
};

// bytes, then the end of the connection when closed; raw bytes are cut
// after the first reply they complete (what follows would answer nothing).
// The URL-moniker client takes only a 200 reply as an answer.
Exchange Judge(std::string& bytes, bool closed, bool url_moniker) {
  http_client::response_parser parser;
  http::response response;
  std::size_t consumed = 0;
  const boost::tribool done = parser.parse(response, bytes.data(), bytes.data() + bytes.size(), consumed);
  Exchange e;
  if (boost::indeterminate(done)) {
    Check(closed);
    return e;
  }
  if (done) bytes.resize(consumed);
  e.refused = bool(done) && response.status == 407;
  if (!done || response.status == 407 || (url_moniker && response.status != 200)) return e;
  e.answered = true;
  e.status = response.status;
  e.body = response.body;
  return e;
}

// What a reply in the session means for the reader, as the engine is to
// take it.
struct Outcome {
  enum Kind { unknown, data, ignored, error, http_failure } kind = unknown;
  std::string payload;
  error_code code;
  // The code of the TERMINATE the client then sends.
  bosh::Error::Code terminate_code = bosh::Error::DENIED;
  int failures = 0;
};

Outcome SessionOutcome(const Exchange& e) {
  Outcome o;
  o.kind = Outcome::error;
  if (e.status != 200) {
    o.code = bosh::make_error(bosh::http_error);
    return o;
  }
  bosh::Response r;
  if (!bosh::parse_message(r, e.body)) {
    o.code = bosh::make_error(bosh::session_reset);
    return o;
  }
  switch (r.type()) {
    case bosh::Response::PAYLOAD:
      if (!r.has_payload_response()) {
        o.code = bosh::make_error(bosh::session_reset);
        o.terminate_code = bosh::Error::BAD_PACKET;
        return o;
      }
      o.kind = Outcome::data;
      o.payload = r.payload_response().payload();
      return o;
    case bosh::Response::TERMINATE:
      if (!r.has_terminate_response()) {
        o.code = bosh::make_error(bosh::session_reset);
        o.terminate_code = bosh::Error::BAD_PACKET;
      } else if (r.terminate_response().code() != bosh::Error::SUCCESS) {
        o.code = bosh::make_protocol_error(r.terminate_response().code());
        o.terminate_code = bosh::Error::SHUTDOWN_ACK;
      } else {
        o.kind = Outcome::ignored;
      }
      return o;
    case bosh::Response::INIT:
      o.code = bosh::make_error(bosh::session_reset);
      o.terminate_code = bosh::Error::BAD_SEQUENCE;
      return o;
  }
  o.kind = Outcome::ignored;
  return o;
}

// The INIT's outcome: success with the session's parameters, or the error.
struct InitOutcome {
  bool known = false;
  bool http_failure = false;
  error_code code;
  int requests = 0;
  int hold = 0;
};

InitOutcome ConnectOutcome(const Exchange& e) {
  InitOutcome o;
  o.known = true;
  if (e.status != 200) {
    o.code = bosh::make_error(bosh::http_error);
    return o;
  }
  bosh::Response r;
  if (!bosh::parse_message(r, e.body)) {
    o.code = bosh::make_error(bosh::session_reset);
    return o;
  }
  if (r.type() == bosh::Response::INIT) {
    const bosh::InitResponse& init = r.init_response();
    // The client asks for hold 1, so a server grants at most 2 requests.
    if (!r.has_init_response() || init.ver().major() != 1 || init.ver().minor() != 0 || init.requests() < 1 ||
        init.requests() > 2 || init.hold() < 0 || init.hold() >= init.requests() || init.sid().empty() ||
        init.sid().size() > 64) {
      o.code = bosh::make_error(bosh::session_reset);
      return o;
    }
    o.requests = init.requests();
    o.hold = init.hold();
    return o;
  }
  if (r.type() == bosh::Response::TERMINATE) {
    if (!r.has_terminate_response() || r.terminate_response().code() == bosh::Error::SUCCESS) {
      o.code = bosh::make_error(bosh::session_reset);
    } else {
      o.code = bosh::make_protocol_error(r.terminate_response().code());
    }
    return o;
  }
  o.code = bosh::make_protocol_error(bosh::Error::BAD_SEQUENCE);
  return o;
}

// The BOSH server's end: the connections the client opened, the requests
// read from them and not answered yet, and every request body by RID.
class Server {
 public:
  explicit Server(int listener) : listener_(listener) {}
  ~Server() {
    for (Peer& p : peers_) {
      if (p.fd >= 0) close(p.fd);
    }
    for (;;) {
      const int extra = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (extra < 0) break;
      close(extra);
    }
  }

  struct Waiting {
    std::size_t peer;
    std::int64_t rid;
  };

  void Pump() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      peers_.push_back(Peer{fd, std::string()});
    }
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      Peer& p = peers_[i];
      while (p.fd >= 0) {
        char chunk[16384];
        const ssize_t n = recv(p.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
          p.in.append(chunk, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          // The client closes only a connection it has no request on.
          Check(p.in.empty());
          Close(i);
        }
        break;
      }
      while (TakeRequest(i)) {
      }
    }
  }

  // Answers the request; the connection ends after the bytes when close.
  void Answer(const Waiting& w, const std::string& bytes, bool close, boost::asio::io_context& io) {
    if (!bytes.empty()) fuzzsupport::SendAll(io, peers_[w.peer].fd, bytes);
    if (close) Close(w.peer);
  }

  // Ends every connection, and those still to be accepted.
  void CloseAll() {
    for (std::size_t i = 0; i < peers_.size(); ++i) Close(i);
    for (;;) {
      const int extra = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (extra < 0) break;
      close(extra);
    }
  }

  std::vector<Waiting> waiting;
  std::map<std::int64_t, bosh::Request> requests;
  std::map<std::int64_t, std::string> bodies;
  std::int64_t init_rid = -1;
  std::string sid;  // what every request after the INIT carries
  int terminates = 0;

 private:
  struct Peer {
    int fd;
    std::string in;
  };

  void Close(std::size_t i) {
    Peer& p = peers_[i];
    if (p.fd < 0) return;
    close(p.fd);
    p.fd = -1;
    waiting.erase(
        std::remove_if(waiting.begin(), waiting.end(), [i](const Waiting& w) { return w.peer == i; }),
        waiting.end());
  }

  bool TakeRequest(std::size_t i) {
    std::string& in = peers_[i].in;
    const std::size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::size_t length = 0;
    const std::string head = in.substr(0, head_end);
    bool found = false;
    for (std::size_t at = 0; at < head.size();) {
      std::size_t eol = head.find("\r\n", at);
      if (eol == std::string::npos) eol = head.size();
      const std::string line = head.substr(at, eol - at);
      if (line.size() > 15 && strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
        length = std::strtoul(line.c_str() + 15, nullptr, 10);
        found = true;
      }
      at = eol + 2;
    }
    Check(found && head.compare(0, 10, "POST /bosh") == 0);
    if (in.size() < head_end + 4 + length) return false;
    const std::string body = in.substr(head_end + 4, length);
    in.erase(0, head_end + 4 + length);
    bosh::Request request;
    Check(bosh::parse_message(request, body));
    std::int64_t rid = 0;
    switch (request.type()) {
      case bosh::Request::INIT: {
        const bosh::InitRequest& init = request.init_request();
        Check(request.has_init_request() && init.ver().major() == 1 && init.ver().minor() == 0 &&
              init.wait() == 10 && init.hold() == 1 && init.content() == "application/norvshare" &&
              !init.has_route() && !init.has_ssl() && !init.has_ack());
        rid = init.rid();
        Check(init_rid < 0 || init_rid == rid);
        init_rid = rid;
        break;
      }
      case bosh::Request::PAYLOAD:
        Check(request.has_payload_request() && request.payload_request().sid() == sid && !sid.empty());
        rid = request.payload_request().rid();
        break;
      case bosh::Request::TERMINATE:
        Check(request.has_terminate_request() && request.terminate_request().sid() == sid);
        rid = request.terminate_request().rid();
        break;
    }
    Check(init_rid >= 0 && rid >= init_rid);
    // A resent request is the same request.
    const auto known = bodies.find(rid);
    if (known != bodies.end()) {
      Check(known->second == body);
    } else {
      bodies.emplace(rid, body);
      requests.emplace(rid, request);
      if (request.type() == bosh::Request::TERMINATE) ++terminates;
    }
    // One request at a time on a connection, and one connection per request.
    for (const Waiting& w : waiting) Check(w.peer != i && w.rid != rid);
    waiting.push_back(Waiting{i, rid});
    return true;
  }

  int listener_;
  std::vector<Peer> peers_;
};

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Next(int& op, std::string& bytes) {
    if (at_ + 3 > size_) return false;
    op = data_[at_];
    std::size_t length = data_[at_ + 1] | (data_[at_ + 2] << 8);
    at_ += 3;
    length = std::min(length, size_ - at_);
    bytes.assign(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The session's user: reads one piece at a time, each read answered once.
struct Reader {
  std::string received;
  std::vector<char> piece;
  bool reading = false;
  bool ended = false;
  error_code error;
};

void Read(bosh::session session, Reader* reader) {
  Check(!reader->reading && !reader->ended);
  reader->reading = true;
  session.async_read_some(boost::asio::buffer(reader->piece), [session, reader](std::size_t n, error_code e) {
    Check(reader->reading && !reader->ended);
    reader->reading = false;
    if (e) {
      Check(n == 0);
      reader->ended = true;
      reader->error = e;
      return;
    }
    Check(n > 0 && n <= reader->piece.size());
    reader->received.append(reader->piece.data(), n);
    Read(session, reader);
  });
}

struct Writes {
  std::deque<std::string> buffers;  // kept until the io_context is gone
  std::string written;
  std::vector<int> calls;
};

// The user's bytes the server received: the payloads of the requests from
// the first after the INIT on, up to the first that has not arrived.
std::string ServerReceived(const Server& server) {
  std::string out;
  for (std::int64_t rid = server.init_rid + 1;; ++rid) {
    const auto r = server.requests.find(rid);
    if (r == server.requests.end()) break;
    if (r->second.type() == bosh::Request::PAYLOAD) out += r->second.payload_request().payload();
  }
  return out;
}

// Run ends when every URL-moniker download has: one still waiting for a
// reply is let go by the server closing its connection.
void EndDownloads(Server& server) {
  const auto end = std::chrono::steady_clock::now() + fuzzsupport::kSocketLimit;
  while (!http_client::urlmon_worker::WaitAllEnded(1)) {
    Check(std::chrono::steady_clock::now() < end);
    server.CloseAll();
  }
}

void Run(const std::uint8_t* data, std::size_t size) {
  const bool url_moniker = (data[0] & 2) != 0;
  const Setting setting(url_moniker);
  const std::uint16_t port = setting.port;
  const int listener = setting.listener;
  const bool scripted_init = (data[0] & 1) != 0;
  Reader reader;
  reader.piece.resize(1 + (data[0] >> 2) * 193);
  Writes writes;
  Script script(data + 1, size - 1);
  Server server(listener);
  std::map<std::int64_t, Outcome> outcomes;
  InitOutcome init;
  int init_failures = 0;
  int connects = 0;
  bosh::session session;
  error_code connect_error;
  {
    boost::asio::io_context io;
    bosh::client::connector connector(io);
    // The URL-moniker client looks the name up itself.
    connector.connect(url_moniker ? "127.0.0.1" : "fuzz.invalid", std::to_string(port),
                      [&](const bosh::session& s, const error_code& e) {
                        ++connects;
                        Check(connects == 1 && static_cast<bool>(s) == !e);
                        connect_error = e;
                        session = s;
                        if (s) Read(s, &reader);
                      });
    auto next_waiting = [&] {
      RunUntil(io, [&] {
        server.Pump();
        return !server.waiting.empty();
      });
    };

    // The INIT.
    next_waiting();
    if (!scripted_init) {
      server.sid = kSid;
      server.Answer(server.waiting.front(), Http(200, InitBody(2, 1, 1, 0, kSid)), false, io);
      server.waiting.clear();
      init.known = true;
      init.requests = 2;
      init.hold = 1;
    }
    int op = 0;
    std::string bytes;
    while (!init.known && script.Next(op, bytes)) {
      int kind = op & 7;
      if (kind == kWrite) continue;
      if (url_moniker && kind == kRawHttp) kind = kDrop;
      next_waiting();
      const Server::Waiting w = server.waiting.front();
      std::string reply;
      bool close = false;
      switch (kind) {
        case kPayload:
          reply = Http(200, PayloadBody(bytes, 0));
          break;
        case kFlow: {
          // Parameters of the grant, then the session's name.
          const auto at = [&](std::size_t i) {
            return i < bytes.size() ? static_cast<signed char>(bytes[i]) : 0;
          };
          const int version = static_cast<unsigned char>(at(2)) % 3;
          reply = Http(200, InitBody(at(0), at(1), version == 1 ? 2 : 1, version == 2 ? 1 : 0,
                                     bytes.size() > 3 ? bytes.substr(3) : std::string()));
          break;
        }
        default:
          OtherReply(kind, bytes, url_moniker, reply, close);
          break;
      }
      const Exchange e = Judge(reply, close, url_moniker);
      server.waiting.erase(server.waiting.begin());
      if (e.answered) {
        init = ConnectOutcome(e);
        if (!init.code) {
          bosh::Response r;
          Check(bosh::parse_message(r, e.body));
          server.sid = r.init_response().sid();
        }
      } else if (e.refused || ++init_failures == kAttempts) {
        init.known = true;
        init.http_failure = true;
      }
      server.Answer(w, reply, close, io);
    }
    if (init.known) {
      RunUntil(io, [&] {
        server.Pump();
        return connects == 1;
      });
      if (init.http_failure) {
        Check(connect_error.failed());
      } else {
        Check(connect_error == init.code);
      }
      if (init.http_failure || init.code) {
        // A failed INIT sends nothing more (what is written goes at once).
        io.restart();
        io.poll();
        server.Pump();
        for (const auto& [rid, request] : server.requests) Check(request.type() == bosh::Request::INIT);
      }
    }

    // The session, while the server keeps one request held: with another
    // grant the client sends only what its user writes.
    const bool polling =
        init.known && !init.code && !init.http_failure && init.requests == 2 && init.hold == 1;
    while (polling && script.Next(op, bytes)) {
      int kind = op & 7;
      if (url_moniker && kind == kRawHttp) kind = kDrop;
      if (kind == kWrite) {
        if (reader.ended) continue;
        writes.buffers.push_back(bytes);
        writes.written += bytes;
        const std::size_t index = writes.calls.size();
        writes.calls.push_back(0);
        session.async_write(boost::asio::buffer(writes.buffers.back()),
                            [&writes, index](error_code) { Check(++writes.calls[index] == 1); });
        continue;
      }
      RunUntil(io, [&] {
        server.Pump();
        return !server.waiting.empty() || reader.ended;
      });
      if (reader.ended) break;
      const std::size_t pick = static_cast<std::size_t>(op >> 3) % server.waiting.size();
      const Server::Waiting w = server.waiting[pick];
      std::string reply;
      bool close = false;
      switch (kind) {
        case kPayload:
          reply = Http(200, PayloadBody(bytes, 0));
          break;
        case kFlow:
          reply = Http(200, PayloadBody(bytes.empty() ? std::optional<std::string>() : bytes.substr(1),
                                        !bytes.empty() && (bytes[0] & 1) ? bosh::FlowControl::BLOCK_SENDING
                                                                         : bosh::FlowControl::ALLOW_SENDING));
          break;
        default:
          OtherReply(kind, bytes, url_moniker, reply, close);
          break;
      }
      const Exchange e = Judge(reply, close, url_moniker);
      server.waiting.erase(server.waiting.begin() + static_cast<std::ptrdiff_t>(pick));
      Outcome& o = outcomes[w.rid];
      Check(o.kind == Outcome::unknown);
      if (e.answered) {
        const int failures = o.failures;
        o = SessionOutcome(e);
        o.failures = failures;
      } else if (e.refused || ++o.failures == kAttempts) {
        o.kind = Outcome::http_failure;
      }
      server.Answer(w, reply, close, io);
    }

    // Then the server answers whatever waits, lifting any block, until the
    // user's bytes have all arrived: a write the session took goes out.
    const auto arrived = [&] { return ServerReceived(server).size() >= writes.written.size(); };
    for (int round = 0; polling && !reader.ended && !arrived(); ++round) {
      Check(round < 10000);
      RunUntil(io, [&] {
        server.Pump();
        return !server.waiting.empty() || reader.ended || arrived();
      });
      if (server.waiting.empty() || reader.ended) continue;
      const Server::Waiting w = server.waiting.front();
      server.waiting.erase(server.waiting.begin());
      Outcome& o = outcomes[w.rid];
      Check(o.kind == Outcome::unknown);
      o.kind = Outcome::data;
      server.Answer(w, Http(200, PayloadBody(std::nullopt, bosh::FlowControl::ALLOW_SENDING)), false, io);
    }

    if (polling) {
      // What the reader is owed: the payloads in RID order up to the first
      // request not answered for good, and the error of the first bad one.
      std::string owed;
      std::optional<error_code> error;
      bosh::Error::Code terminate_code = bosh::Error::DENIED;
      bool http_failure = false;
      for (const auto& [rid, o] : outcomes) http_failure = http_failure || o.kind == Outcome::http_failure;
      for (std::int64_t rid = server.init_rid + 1;; ++rid) {
        const auto o = outcomes.find(rid);
        if (o == outcomes.end() || o->second.kind == Outcome::unknown ||
            o->second.kind == Outcome::http_failure)
          break;
        if (o->second.kind == Outcome::error) {
          error = o->second.code;
          terminate_code = o->second.terminate_code;
          break;
        }
        owed += o->second.payload;
      }
      RunUntil(io, [&] {
        server.Pump();
        return reader.ended || (!error && !http_failure && reader.received.size() >= owed.size());
      });
      if (http_failure) {
        // Reported when it happens: earlier replies may not have been handled.
        Check(reader.error.failed() && owed.compare(0, reader.received.size(), reader.received) == 0);
      } else {
        Check(reader.received == owed);
        Check(error ? reader.error == *error : !reader.ended);
      }
      if (error && !http_failure) {
        // The bad reply's connection is free again: the TERMINATE goes at
        // once, with the code that names what was wrong.
        RunUntil(io, [&] {
          server.Pump();
          return server.terminates == 1;
        });
        for (const auto& [rid, request] : server.requests) {
          if (request.type() == bosh::Request::TERMINATE)
            Check(request.terminate_request().code() == terminate_code);
        }
      }
      const std::string sent = ServerReceived(server);
      Check(writes.written.compare(0, sent.size(), sent) == 0);
      if (!reader.ended) Check(sent == writes.written);
      Check(server.terminates <= 1);
    }

    if (session) session.close(bosh::Error::NO_USER);
    session = bosh::session();
    io.restart();
    io.poll();
  }
  if (url_moniker) EndDownloads(server);
}

}  // namespace

extern "C" int NORV_BOSH_CLIENT_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  Run(data, size);
  return 0;
}
