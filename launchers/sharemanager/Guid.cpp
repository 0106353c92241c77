/*
 * Holds the ids of the library, its class and its interfaces, and converts between a Guid and its
 * braced text. The constants are parsed from text by the same ParseGuid that callers use.
 */
#include <cstdio>

#include "launchers/sharemanager/NORVShareManager.h"

namespace norvsm {

namespace {

// For the literals below only: a parse failure is not reported, so each must be well formed.
Guid Must(const char* text) {
  Guid guid;
  ParseGuid(text, guid);
  return guid;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Set by code that runs at start-up, so static initialisers in other source files can't rely on
// these values. The library, class and app ids repeat the texts in ControlRegistry.cpp; change
// both together.
const Guid kLibidNORVShareManagerLib = Must("{B25B54FB-82D7-4e7b-B350-7F305C750B33}");
const Guid kClsidIENorvExtension = Must("{CFF3F401-4DA6-48be-9F16-6066CFA9374C}");
const Guid kIidIIENorvExtension = Must("{2384F0D9-B0F8-43C6-ADE0-26B98F834010}");
const Guid kIidIIENorvExtensionUI = Must("{4787082E-1BB0-4790-8346-4BA408818450}");
const Guid kAppIdNORVShareManager = Must("{B42A8D7E-0DC8-4A65-8E88-B4E27A55F187}");
// This object model's own interfaces.
const Guid kIidIUnknown = Must("{2181B652-B0DD-4247-875E-80DA4E10CDB4}");
const Guid kIidIDispatch = Must("{4099D4B2-A878-4FA7-B789-E9BC6355F89F}");
const Guid kIidIClassFactory = Must("{2FE46FAF-94D5-49C8-880D-FBFEDFD2552B}");
const Guid kIidIOleObject = Must("{2130CA9F-57E9-4FD3-8EDF-E6B4C57F8A5E}");
const Guid kIidIBody = Must("{7FF9F3E1-71E9-454B-B661-0665FE4536C1}");

bool operator==(const Guid& a, const Guid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}

bool ParseGuid(const std::string& text, Guid& out) {
  // {8-4-4-4-12}: 38 characters with the braces.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  std::uint8_t bytes[16];
  std::size_t at = 1;
  for (int i = 0; i < 16; ++i) {
    // Dashes come before bytes 4, 6, 8 and 10: four bytes take 8 digits from index 1, so the first
    // dash is at 9.
    if (at == 9 || at == 14 || at == 19 || at == 24) {
      if (text[at] != '-') return false;
      ++at;
    }
    const int high = Hex(text[at]);
    const int low = Hex(text[at + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    at += 2;
  }
  if (at != 37) return false;
  // Written only once the whole text has passed, so a failure leaves out untouched. Shifting keeps
  // the reading order on any machine: B25B54FB gives 0xB25B54FB.
  out.data1 = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
  out.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  out.data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) out.data4[i] = bytes[8 + i];
  return true;
}

std::string GuidText(const Guid& g) {
  // 38 characters and the NUL. Letters come out in upper case, so compare parsed Guids, not texts.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.data1),
                unsigned(g.data2), unsigned(g.data3), g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

}  // namespace norvsm
