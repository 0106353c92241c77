// The canonical dump the session tests compare: equal capabilities give
// equal text, and a change anywhere in the full sample, however deep, shows
// as a changed line while every other line stays.

#include "support/CapabilitiesDump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "conference/media/CvlAuthentication.h"
#include "conference/media/CvlMediaKeyList.h"
#include "conference/media/CvlSessionCapabilities.h"
#include "support/FullSessionCapabilities.h"

namespace {

// Splits a dump at its line breaks. The set ignores where a line stands and folds equal lines into
// one, so the sizes compared below count distinct lines.
std::set<std::string> Lines(const std::string& dump) {
  std::set<std::string> lines;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

CvlConnection* Connection(CvlSessionCapabilities* c, size_t i) { return CvlVector_CvlConnectionAt(&c->connections, i); }
// Returns a pointer into the nested vectors, so a write through it changes the capabilities passed
// in.
CvlTransportAddress* Candidate(CvlSessionCapabilities* c, size_t connection, size_t component, size_t i) {
  return CvlVector_CvlTransportAddressAt(
      &CvlVector_CvlComponentAt(&Connection(c, connection)->components, component)->addresses, i);
}

// One row of the table below: an edit to a copy of the sample and the line that has to show it.
struct Change {
  const char* what;
  std::function<void(CvlSessionCapabilities*)> apply;
  const char* line;  // the key of the line that changes
};

// Runs in two parts: whole dumps are compared first, for a copy and for a second sample, then the
// table edits one value at a time and compares the dumps line by line.
TEST(CapabilitiesDumpTest, EqualCapabilitiesDumpEquallyAndAnyChangeShowsOnItsOwnLine) {
  CvlSessionCapabilities sample;
  ASSERT_TRUE(testsupport::MakeFullSessionCapabilities(&sample, nullptr, 0, false, nullptr));
  const std::string dump = testsupport::DumpCapabilities(&sample);
  CvlSessionCapabilities copy;
  ASSERT_NE(CvlSessionCapabilitiesConstructCopy(&copy, &sample), nullptr);
  EXPECT_EQ(testsupport::DumpCapabilities(&copy), dump);
  CvlSessionCapabilitiesDestruct(&copy);
  CvlSessionCapabilities other;
  // The argument 1 instead of 0 gives a sample with as many distinct lines but other text, so the
  // dump must carry values and not just the shape.
  ASSERT_TRUE(testsupport::MakeFullSessionCapabilities(&other, nullptr, 1, false, nullptr));
  EXPECT_EQ(Lines(testsupport::DumpCapabilities(&other)).size(), Lines(dump).size()) << "the same fields";
  EXPECT_NE(testsupport::DumpCapabilities(&other), dump);
  CvlSessionCapabilitiesDestruct(&other);

  const Change changes[] = {
      {"a key byte",
       [](CvlSessionCapabilities* c) {
         // Flips the lowest bit of the last of 16 key bytes, the smallest change at the far end,
         // which a shortened key dump would miss. The bytes go through a local buffer, so the
         // setter is not handed the key's own storage.
         CvlMediaKey* k = CvlMediaKeyListAt(Connection(c, 1)->mediaKeys, 1);
         uint8_t bytes[16];
         for (uint32_t i = 0; i < 16; ++i) bytes[i] = CvlMediaKeyGetKey(k)[i];
         bytes[15] ^= 1;
         ASSERT_TRUE(CvlMediaKeySetKey(k, bytes, 16));
       },
       "connections[001].mediaKeys[001].key"},
      {"an MKI",
       [](CvlSessionCapabilities* c) {
         ASSERT_TRUE(CvlMediaKeySetMki(CvlMediaKeyListAt(Connection(c, 0)->mediaKeys, 0), "9", 4));
       },
       "connections[000].mediaKeys[000].mki"},
      {"a related address",
       [](CvlSessionCapabilities* c) {
         ASSERT_TRUE(CvlSocketAddressFromText("203.0.113.9:1", &Candidate(c, 0, 1, 2)->related));
       },
       "connections[000].components[001].addresses[002].related"},
      {"a candidate's connection mode",
       [](CvlSessionCapabilities* c) { Candidate(c, 1, 0, 0)->connectionMode ^= 3; },
       "connections[001].components[000].addresses[000].connectionMode"},
      {"a tag length",
       [](CvlSessionCapabilities* c) {
         ASSERT_TRUE(CvlAuthenticationSetTagLength(
             CvlVector_CvlComponentAt(&Connection(c, 1)->components, 0)->authentication, 12));
       },
       "connections[001].components[000].authentication.tagLength"},
      {"a feedback attribute of a format",
       [](CvlSessionCapabilities* c) {
         CvlMedia* m = CvlVector_CvlMediaAt(&Connection(c, 1)->receiveMedia, 0);
         CvlFeedbackMessage* f = CvlVector_CvlFeedbackMessageAt(&m->feedbackMessages, 0);
         ASSERT_NE(CvlStringAssignCStr(&CvlVector_CvlPropertyAt(&f->attributes, 0)->value, "x"), nullptr);
       },
       "connections[001].receiveMedia[000].feedbackMessages[000].attributes[000].value"},
      {"a header extension's direction",
       [](CvlSessionCapabilities* c) {
         CvlVector_CvlRtpExtensionHeaderAt(&Connection(c, 0)->extensionHeaders, 3)->direction = 0;
       },
       "connections[000].extensionHeaders[003].direction"},
      {"lite", [](CvlSessionCapabilities* c) { Connection(c, 0)->lite = true; }, "connections[000].lite"},
      {"a source's label",
       [](CvlSessionCapabilities* c) {
         ASSERT_NE(CvlStringAssignCStr(&CvlVector_CvlMediaSourceAt(&c->sources, 1)->label, "l"), nullptr);
       },
       "sources[001].label"},
      {"an extension name with a line break",
       [](CvlSessionCapabilities* c) {
         // The text after the break looks like a field line. If the dump wrote the break as it is,
         // a second new line would appear and the check for exactly one would fail.
         ASSERT_NE(CvlStringAssignCStr(CvlVector_CvlStringAt(&c->extensions, 1), "x\nbandwidth=0"), nullptr);
       },
       "extensions[001]"},
      {"focus", [](CvlSessionCapabilities* c) { c->focus = true; }, "focus"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    CvlSessionCapabilities changed;
    // A fresh copy for each row keeps the changes from adding up; the expected difference is one
    // line against the untouched sample.
    ASSERT_NE(CvlSessionCapabilitiesConstructCopy(&changed, &sample), nullptr);
    change.apply(&changed);
    const std::set<std::string> before = Lines(dump), after = Lines(testsupport::DumpCapabilities(&changed));
    CvlSessionCapabilitiesDestruct(&changed);
    // A changed value takes its old line out and brings a new one in, so both sets should hold one
    // entry. An added field would show in the second set alone.
    std::set<std::string> gone, come;
    for (const std::string& line : before)
      if (!after.count(line)) gone.insert(line);
    for (const std::string& line : after)
      if (!before.count(line)) come.insert(line);
    // Fatal checks, because the first element of both sets is read below and an empty set has
    // none.
    ASSERT_EQ(gone.size(), 1u);
    ASSERT_EQ(come.size(), 1u);
    const std::string key = std::string(change.line) + "=";
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    // The appended equals sign keeps a key such as focus from matching a longer name that begins
    // with it.
    EXPECT_EQ(gone.begin()->rfind(key, 0), 0u) << *gone.begin();
    EXPECT_EQ(come.begin()->rfind(key, 0), 0u) << *come.begin();
  }
  CvlSessionCapabilitiesDestruct(&sample);
}

}  // namespace
