#include "bosh/common/log_text.h"

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

namespace bosh {

namespace {

class length_only_printer : public google::protobuf::TextFormat::FastFieldValuePrinter {
 public:
  void PrintBytes(const std::string& value,
                  google::protobuf::TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(log_size(value.size()));
  }
};

const google::protobuf::TextFormat::Printer& printer() {
  static const google::protobuf::TextFormat::Printer* made = [] {
    auto* p = new google::protobuf::TextFormat::Printer;  // lives for the process
    p->SetSingleLineMode(true);
    p->SetDefaultFieldValuePrinter(new length_only_printer);  // owned by the printer
    return p;
  }();
  return *made;
}

}  // namespace

std::string log_size(std::size_t bytes) { return "<" + std::to_string(bytes) + " bytes>"; }

std::string log_text(const google::protobuf::Message& message) {
  std::string text;
  printer().PrintToString(message, &text);
  // Single-line mode ends every field with a blank, the last one included.
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace bosh
