#pragma once
// What malformed web UI input raises: app_exception, a plain exception with
// a message text ("missing tag: x", "wrong id:x", "wrong type:x").

#include "app/AppException.h"
