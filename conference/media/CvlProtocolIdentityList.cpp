#include "conference/media/CvlProtocolIdentityList.h"

CvlVector_CvlStringPair* CvlStringPairListConstructFromIdentities(CvlVector_CvlStringPair* pairs,
                                                                  const CvlVector_CvlProtocolIdentity* identities) {
  if (!identities) return nullptr;
  for (const CvlProtocolIdentity* i = identities->begin; i != identities->end; ++i) {
    CvlStringPair pair;
    if (!CvlStringPairConstructFromStrings(&pair, &i->name, &i->version, pairs->allocator)) continue;
    CvlVector_CvlStringPairPushBack(pairs, &pair);
    CvlStringPairDestruct(&pair);
  }
  return pairs;
}

CvlVector_CvlProtocolIdentity* CvlProtocolIdentityListConstructFromStringPairs(CvlVector_CvlProtocolIdentity* identities,
                                                                               const CvlVector_CvlStringPair* pairs) {
  if (!pairs) return nullptr;
  for (const CvlStringPair* p = pairs->begin; p != pairs->end; ++p) {
    CvlProtocolIdentity identity;
    if (!CvlProtocolIdentityConstruct(&identity, &p->name, &p->value, identities->allocator)) continue;
    CvlVector_CvlProtocolIdentityPushBack(identities, &identity);
    CvlProtocolIdentityDestruct(&identity);
  }
  return identities;
}
