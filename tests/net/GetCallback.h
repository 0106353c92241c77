#pragma once
// A GET download's callback that keeps what it was told: the body, how
// often and how the download stopped, and the error text it stopped with.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "net/UrlMoniker.h"

namespace nettest {

class GetCallback : public urlmon::BindCallback {
 public:
  int GetBindInfo(int& verb, std::string& requestBody) override {
    verb = urlmon::VERB_GET;
    requestBody.clear();
    return 0;
  }
  int BeginningTransaction(const std::string&, std::string&) override { return 0; }
  int OnResponse(int, const std::string&) override { return 0; }
  std::size_t OnDataAvailable(const char* data, std::size_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    body_.append(data, size);
    return size;
  }
  int OnStopBinding(int result, const std::string& text) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = text;
    }
    stopResult = result;
    stops.fetch_add(1);
    return 0;
  }

  std::string body() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return body_;
  }
  std::string error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

  std::atomic<int> stops{0};
  std::atomic<int> stopResult{0};

 private:
  mutable std::mutex mutex_;
  std::string body_;
  std::string error_;
};

}  // namespace nettest
