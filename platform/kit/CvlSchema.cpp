#include "platform/kit/CvlSchema.h"

#include <cstdlib>
#include <string>

#include "platform/kit/CvlString.h"

namespace {

bool AcceptAll(const CvlSchemaType*, const void*) { return true; }

bool ToString(void* value, const char* text, size_t length) {
  return CvlStringAssignBytes(static_cast<CvlString*>(value), text, length) != nullptr;
}

bool ToSigned(void* value, const char* text, size_t length) {
  const std::string copy(text, length);  // strtol needs the NUL
  *static_cast<int32_t*>(value) = static_cast<int32_t>(std::strtol(copy.c_str(), nullptr, 0));
  return true;
}

bool ToUnsigned(void* value, const char* text, size_t length) {
  const std::string copy(text, length);
  *static_cast<uint32_t*>(value) = static_cast<uint32_t>(std::strtoul(copy.c_str(), nullptr, 0));
  return true;
}

bool ToBoolean(void* value, const char* text, size_t length) {
  *static_cast<bool*>(value) = CvlStrCaseCmpAscii(std::string(text, length).c_str(), "true") == 0;
  return true;
}

const CvlSchemaConverter kString = {"string", ToString, AcceptAll};
const CvlSchemaConverter kSigned = {"positiveInteger", ToSigned, AcceptAll};
const CvlSchemaConverter kUnsigned = {"positiveInteger", ToUnsigned, AcceptAll};
const CvlSchemaConverter kBoolean = {"boolean", ToBoolean, AcceptAll};

}  // namespace

const CvlSchemaType CvlSchemaString = {"string", nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &kString};
const CvlSchemaType CvlSchemaSignedInteger = {"positiveInteger", nullptr, nullptr, nullptr, 0, nullptr,
                                              nullptr, nullptr, &kSigned};
const CvlSchemaType CvlSchemaUnsignedInteger = {"positiveInteger", nullptr, nullptr, nullptr, 0, nullptr,
                                                nullptr, nullptr, &kUnsigned};
const CvlSchemaType CvlSchemaBoolean = {"boolean", nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &kBoolean};
