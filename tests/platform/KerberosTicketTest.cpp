// Whether the user's ticket serves a proxy's Kerberos service, against a
// private realm made by the test (krb5kdc, kinit), and the realm fixture's
// hold on the process's Kerberos environment.

#include "platform/KerberosTicket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/KerberosRealm.h"

namespace {

using testsupport::KerberosRealm;

// Every row drops the tickets left by the one before, gets the kind it names and asks about its
// host; both the answer and the reason text are checked.
TEST(KerberosTicketTest, ServesTheServiceOnlyWithAnUnexpiredTicketOfItsRealm) {
  if (!KerberosRealm::Available()) GTEST_SKIP() << "krb5-kdc not installed";
  KerberosRealm::Options options;
  // The second realm is there for the last row: ann exists in both realms, with a different
  // password in each.
  options.other_realm = "OTHER.TEST";
  KerberosRealm realm(options);
  ASSERT_TRUE(realm.ok()) << realm.error();
  ASSERT_TRUE(realm.AddUser("ann", "kerberos-pass"));
  ASSERT_TRUE(realm.AddUser("ann", "other-pass", "OTHER.TEST"));
  enum Ticket { kValid, kNone, kExpired, kOtherRealm };
  struct Row {
    const char* name;
    Ticket ticket;
    const char* host;
    bool serves;
    const char* reason;
  };
  // The last column is a fragment searched for in the reason, so the wording around it may differ.
  const Row rows[] = {
      {"valid", kValid, "localhost", true, ""},
      {"a host without a service principal", kValid, "127.0.0.1", false, "not found in Kerberos database"},
      {"no ticket", kNone, "localhost", false, "No Kerberos credentials available"},
      {"expired", kExpired, "localhost", false, "expired"},
      {"of another realm", kOtherRealm, "localhost", false, "not found in Kerberos database"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The "no ticket" row runs no kinit, so without this it would still find the valid ticket of
    // the row before.
    realm.Kdestroy();
    if (row.ticket == kValid) {
      ASSERT_TRUE(realm.Kinit("ann", "kerberos-pass"));
    }
    if (row.ticket == kExpired) {
      // A one-second lifetime keeps the wait short; asking before it has run out could still find
      // a valid ticket.
      ASSERT_TRUE(realm.Kinit("ann", "kerberos-pass", "1s"));
      ASSERT_TRUE(realm.WaitTicketsExpired());
    }
    if (row.ticket == kOtherRealm) {
      ASSERT_TRUE(realm.Kinit("ann@OTHER.TEST", "other-pass"));
    }
    std::string reason;
    EXPECT_EQ(plat::krb::CanAuthenticateTo(row.host, &reason), row.serves) << reason;
    EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
    // The reason must not repeat the password given to kinit.
    EXPECT_EQ(reason.find("kerberos-pass"), std::string::npos);
  }
}

// The realm's files are named only while it lives; the process's own
// settings come back after it.
TEST(KerberosTicketTest, TheRealmNamesItsOwnFilesOnlyWhileItLives) {
  if (!KerberosRealm::Available()) GTEST_SKIP() << "krb5-kdc not installed";
  // One variable set and one unset beforehand test both ways back: the old value restored, and the
  // name removed again.
  setenv("KRB5CCNAME", "FILE:/nonexistent/before", 1);
  unsetenv("KRB5_CONFIG");
  {
    // The inner scope ends the realm before the checks below it.
    KerberosRealm realm;
    ASSERT_TRUE(realm.ok()) << realm.error();
    for (const char* name : {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5_KTNAME"}) {
      const char* value = std::getenv(name);
      ASSERT_NE(value, nullptr) << name;
      EXPECT_EQ(std::string(value).find("/etc/"), std::string::npos) << name << "=" << value;
    }
  }
  EXPECT_EQ(std::getenv("KRB5_CONFIG"), nullptr);
  ASSERT_NE(std::getenv("KRB5CCNAME"), nullptr);
  EXPECT_STREQ(std::getenv("KRB5CCNAME"), "FILE:/nonexistent/before");
  // The environment belongs to the whole process, so later tests would otherwise inherit this
  // made-up cache path.
  unsetenv("KRB5CCNAME");
}

}  // namespace
