/*
 * Keeps its own copy of the message, which what() points into.
 */
#include "app/AppException.h"

#include <utility>

app_exception::app_exception(std::string message) : message_(std::move(message)) {}

const char* app_exception::what() const noexcept { return message_.c_str(); }
