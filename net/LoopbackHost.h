#pragma once
// Whether a host text names this machine's loopback: "localhost", an IPv4
// address of 127.0.0.0/8, or the IPv6 ::1 or an IPv4-mapped address of
// 127.0.0.0/8, with or without brackets. The settings and the listeners that
// serve only this machine use the same answer.

#include <string>

bool IsLoopbackHost(const std::string& host);
