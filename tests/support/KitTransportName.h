#pragma once
// The name of a kit transport, for sources that include the media model:
// its CvlConnection and the kit transport's share a name, so the kit's
// transport header stays out of them.

struct CvlTransport;

namespace testsupport {

// "" for no transport.
const char* KitTransportName(const CvlTransport* transport);

}  // namespace testsupport
