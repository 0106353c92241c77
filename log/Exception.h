#pragma once
// norv::ExceptionBase<T>: a message and a tag type naming the component that
// throws. NORV_THROW logs where it threw (TRACE1) before throwing.

#include <exception>
#include <string>

namespace norv {

template <typename Tag>
class ExceptionBase : public std::exception {
 public:
  explicit ExceptionBase(std::string message) : message_(std::move(message)) {}
  ~ExceptionBase() override = default;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

namespace detail {
// Logs "Throwing up at <function> in file "<file>":<line>: <message>".
// prettyFunction is __PRETTY_FUNCTION__; its qualified name is extracted.
void LogThrow(const char* prettyFunction, const char* file, int line, const std::string& message);
}  // namespace detail

}  // namespace norv

#define NORV_THROW(Tag, message)                                               \
  do {                                                                         \
    const std::string norv_throw_text_ = (message);                            \
    ::norv::detail::LogThrow(__PRETTY_FUNCTION__, __FILE__, __LINE__, norv_throw_text_); \
    throw ::norv::ExceptionBase<Tag>(norv_throw_text_);                        \
  } while (false)
