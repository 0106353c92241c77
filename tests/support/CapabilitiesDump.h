#pragma once
// A canonical text of session capabilities for tests and test peers: one
// "key=value" line per field of every record, keys sorted (list positions
// in three digits), texts quoted with escapes, SRTP salts and keys in hex.
// Equal capabilities give byte-equal dumps, and any field that differs
// shows as a line of its own.

#include <string>

struct CvlSessionCapabilities;

namespace testsupport {

std::string DumpCapabilities(const CvlSessionCapabilities* caps);

}  // namespace testsupport
