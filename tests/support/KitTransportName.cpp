/*
 * Reads a transport's name through its ops table, giving "" when any pointer on the way is null.
 */
#include "support/KitTransportName.h"

#include "platform/kit/CvlTransport.h"

namespace testsupport {

const char* KitTransportName(const CvlTransport* transport) {
  return transport && transport->ops && transport->ops->name ? transport->ops->name : "";
}

}  // namespace testsupport
