// Secrets in web UI text are masked before logging.

#include <gtest/gtest.h>

#include "controller/UiRedact.h"

namespace {

// A row pairs a raw text with the exact line expected after masking. Where the two are equal, the
// row guards against masking too much.
struct RedactCase {
  const char* name;
  const char* text;
  const char* logged;
};

// ctest lists the case by its name.
void PrintTo(const RedactCase& row, std::ostream* out) { *out << row.name; }

// The author row shows that names are matched by the prefix auth, so a harmless element is masked
// too. In the UrlQuery row all after the question mark goes, x=1 included, but the text resumes at
// the space.
const RedactCase kCases[] = {
    {"NoSecret", "<req><type>KEEP_ALIVE</type><id>PING</id></req>", "<req><type>KEEP_ALIVE</type><id>PING</id></req>"},
    {"AccessKey", "<voip><accessKey>K1</accessKey><mic_muted>1</mic_muted></voip>",
     "<voip><accessKey>***</accessKey><mic_muted>1</mic_muted></voip>"},
    {"AnyCaseAndAuthPrefix", "<Password>p</Password><authToken>t</authToken><author>x</author>",
     "<Password>***</Password><authToken>***</authToken><author>***</author>"},
    {"SessionTokenAndToken", "<sessionToken>s</sessionToken><token>t</token><launch_token>l</launch_token>",
     "<sessionToken>***</sessionToken><token>***</token><launch_token>***</launch_token>"},
    {"UnclosedSecretMasksTheRest", "<password>abc and more", "<password>***"},
    {"UrlQuery", "load https://meet.example.com/r/1?sessionToken=abc&x=1 now",
     "load https://meet.example.com/r/1?*** now"},
    {"UrlWithoutQuery", "http://example.com/a/b", "http://example.com/a/b"},
    {"WordHttpAlone", "httpd said hello", "httpd said hello"},
};

class UiRedactTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(UiRedactTest, MasksSecretsOnly) { EXPECT_EQ(RedactUiText(GetParam().text), GetParam().logged); }

// The row's name becomes the test's suffix, so names must be unique and hold only letters, digits
// and underscores, or gtest refuses them.
INSTANTIATE_TEST_SUITE_P(Cases, UiRedactTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RedactCase>& info) { return info.param.name; });

}  // namespace
