#pragma once
// The report of the network interfaces that start-up writes into the log.
// Any thread may call these.

#include <iosfwd>
#include <variant>
#include <vector>

#include "platform/SystemFacts.h"

void NetworkInterfaceReport(std::ostream& out);
// The report of a given table, or of the error that kept it from being read.
void WriteNetworkInterfaceReport(std::ostream& out, const std::variant<std::vector<plat::sys::IfRow>, int>& table);
