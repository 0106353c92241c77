/*
 * Converts lists between protocol identities and string pairs through one template, which each
 * direction supplies with the two members to read and the functions that build, push and destruct
 * its output type.
 */
#include "conference/media/CvlProtocolIdentityList.h"

namespace {

// Appends to out one entry built from the two strings of each input entry;
// an entry that cannot be built or appended is left out.
template <typename Out, typename In>
CvlVector<Out>* AppendEach(CvlVector<Out>* out, const CvlVector<In>* in, const CvlString In::*first,
                           const CvlString In::*second,
                           Out* (*build)(Out*, const CvlString*, const CvlString*, CvlAllocator*),
                           bool (*push)(CvlVector<Out>*, const Out*), void (*destruct)(Out*)) {
  if (!in) return nullptr;
  for (const In* i = in->begin; i != in->end; ++i) {
    Out entry;
    // Entries draw on the output list's allocator. One that failed to build holds nothing, so the
    // destruct is skipped.
    if (!build(&entry, &(i->*first), &(i->*second), out->allocator)) continue;
    push(out, &entry);
    // The local entry is released after the push, so the list must hold its own copy.
    destruct(&entry);
  }
  return out;
}

}  // namespace

CvlVector_CvlStringPair* CvlStringPairListConstructFromIdentities(CvlVector_CvlStringPair* pairs,
                                                                  const CvlVector_CvlProtocolIdentity* identities) {
  // Name and version fill the pair's name and value in this order; the reverse function reads them
  // in the same order, so a round trip keeps them in place.
  return AppendEach(pairs, identities, &CvlProtocolIdentity::name, &CvlProtocolIdentity::version,
                    CvlStringPairConstructFromStrings, CvlVector_CvlStringPairPushBack, CvlStringPairDestruct);
}

CvlVector_CvlProtocolIdentity* CvlProtocolIdentityListConstructFromStringPairs(CvlVector_CvlProtocolIdentity* identities,
                                                                               const CvlVector_CvlStringPair* pairs) {
  return AppendEach(identities, pairs, &CvlStringPair::name, &CvlStringPair::value, CvlProtocolIdentityConstruct,
                    CvlVector_CvlProtocolIdentityPushBack, CvlProtocolIdentityDestruct);
}
