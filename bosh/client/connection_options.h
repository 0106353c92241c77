#pragma once
// The options of one client engine, made afresh for every connect.
#include <string>

namespace bosh::client {

struct connection_options {
  // The largest hold asked for, the most a server grants.
  static constexpr int max_hold = 64;

  // hold is half of http_client::BOSH_HTTP_CONNECTIONS at this moment, at
  // most max_hold.
  connection_options();

  int http_version_major = 1;
  int http_version_minor = 1;
  std::string path = "/bosh";
  std::string content_type = "application/norvshare";
  int wait = 10;  // seconds
  int hold;
  int retransmissions = 5;
};

}  // namespace bosh::client
