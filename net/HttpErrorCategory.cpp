#include "net/HttpErrorCategory.h"

#include "bosh/common/error.h"

namespace http_client {

// The tunnel's own category objects: error values compare by identity, so
// there is no second instance here.
const boost::system::error_category& library_error_category() { return bosh::get_error_category(); }

const boost::system::error_category& protocol_error_category() { return bosh::get_protocol_error_category(); }

}  // namespace http_client
