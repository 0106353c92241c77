#pragma once
// Outcome handed to the completion of an asynchronous send.

#include <functional>
#include <memory>

class CByteStorage;

enum SendResult : int {
  SEND_OK = 0,      // the packet was written completely
  SEND_FAILED = 1,  // not written: write error, connection closed or closing, refused
};

using SendCompletion = std::function<void(SendResult)>;
using SendPayload = std::shared_ptr<CByteStorage>;
