/*
 * Builds command and reply documents from their parts, all or nothing. A constructor first checks
 * its arguments, then default-constructs the record, copies the parts in, and destructs the record
 * again if a copy fails. The variants taking C text make a temporary kit string and go through the
 * same constructors. The remaining functions forward to a command's body, to the header a command
 * or reply starts from, or to the shared schema version.
 */
#include "conference/cmcp/CvlCmcpDocuments.h"

namespace {

// Both documents report this number and are checked against it, so changing it moves commands and
// replies together.
constexpr int32_t kSchemaVersion = 5;

// Fills the resource list and the package of a subscribe or unsubscribe
// built default; false when memory runs out.
template <typename T, typename SetPackage>
bool Resources(T* x, const CvlString* resources, size_t count, SetPackage setPackage) {
  // Failure here or in the loop may leave the list partly filled. Nothing is undone at this point;
  // the caller destructs the whole record.
  if (!CvlVector_CvlStringReserve(&x->resource, count)) return false;
  for (size_t i = 0; i < count; ++i)
    if (!CvlVector_CvlStringPushBack(&x->resource, &resources[i])) return false;
  // Passed in by the caller because subscribe and unsubscribe have separate setter functions for
  // the package.
  return setPackage(x);
}

// A header holding only the dialog id, as the base of a command or reply.
bool DialogHeader(CvlProtocolHeaderInfo* header, const CvlProtocolDialogId* dialogId) {
  return CvlProtocolHeaderInfoSetDialogId(header, dialogId) != nullptr;
}

// Calls construct with the C text as a kit string; NULL without a text or
// when memory runs out.
template <typename Construct>
auto WithText(const char* value, CvlAllocator* allocator, Construct construct)
    -> decltype(construct(nullptr)) {
  // Both early returns happen before construct is called, so the caller's record has not been
  // built and must not be destructed.
  if (!value) return nullptr;
  CvlString text;
  if (!CvlStringConstructCStr(&text, value, allocator)) return nullptr;
  auto made = construct(&text);
  // The temporary string ends here, so construct must have copied whatever the record keeps of it.
  CvlStringDestruct(&text);
  return made;
}

}  // namespace

CvlCmcpSubscribe* CvlCmcpSubscribeConstruct(CvlCmcpSubscribe* x, const CvlString* resources, size_t count,
                                            const CvlString* package, uint32_t duration,
                                            CvlAllocator* allocator) {
  // Checked before anything is built: past this point every failure has to destruct x.
  if (count == 0 || !resources || !package) return nullptr;
  CvlCmcpSubscribeConstructDefault(x, allocator);
  x->duration = duration;
  if (Resources(x, resources, count,
                [&](CvlCmcpSubscribe* s) { return CvlCmcpSubscribeSetPackage(s, package); }))
    return x;
  // x has already been destructed when NULL comes back, so the caller must not destruct it again.
  CvlCmcpSubscribeDestruct(x);
  return nullptr;
}

CvlCmcpSubscribe* CvlCmcpSubscribeConstructCStr(CvlCmcpSubscribe* x, const CvlString* resources, size_t count,
                                                const char* package, uint32_t duration,
                                                CvlAllocator* allocator) {
  // A NULL package is stopped by WithText, giving the same NULL result as the argument check in
  // the constructor.
  return WithText(package, allocator, [&](const CvlString* text) {
    return CvlCmcpSubscribeConstruct(x, resources, count, text, duration, allocator);
  });
}

CvlCmcpUnsubscribe* CvlCmcpUnsubscribeConstruct(CvlCmcpUnsubscribe* x, const CvlString* resources,
                                                size_t count, const CvlString* package,
                                                CvlAllocator* allocator) {
  // Same order as for a subscribe: refuse bad arguments while x is still raw memory, then build
  // and undo on failure.
  if (count == 0 || !resources || !package) return nullptr;
  CvlCmcpUnsubscribeConstructDefault(x, allocator);
  if (Resources(x, resources, count,
                [&](CvlCmcpUnsubscribe* s) { return CvlCmcpUnsubscribeSetPackage(s, package) != nullptr; }))
    return x;
  CvlCmcpUnsubscribeDestruct(x);
  return nullptr;
}

CvlCmcpUnsubscribe* CvlCmcpUnsubscribeConstructCStr(CvlCmcpUnsubscribe* x, const CvlString* resources,
                                                    size_t count, const char* package,
                                                    CvlAllocator* allocator) {
  return WithText(package, allocator, [&](const CvlString* text) {
    return CvlCmcpUnsubscribeConstruct(x, resources, count, text, allocator);
  });
}

CvlCmcpCommand* CvlCmcpCommandConstruct(CvlCmcpCommand* x, const CvlProtocolDialogId* dialogId,
                                        const CvlCmcpCommandBody* body, CvlAllocator* allocator) {
  CvlCmcpCommandConstructDefault(x, allocator);
  // The body is copied only once the dialog id is in place. If either copy fails, the destructor
  // below cleans up both parts, since the default construction left them in a valid state.
  if (DialogHeader(&x->base, dialogId) && CvlCmcpCommandSetBody(x, body)) return x;
  CvlCmcpCommandDestruct(x);
  return nullptr;
}

CvlCmcpReply* CvlCmcpReplyConstruct(CvlCmcpReply* x, const CvlProtocolDialogId* dialogId, int32_t result,
                                    CvlAllocator* allocator) {
  CvlCmcpReplyConstructDefault(x, allocator);
  // A plain number that cannot fail to be stored; only copying the dialog id can make this
  // constructor return NULL.
  x->result = result;
  if (DialogHeader(&x->base, dialogId)) return x;
  CvlCmcpReplyDestruct(x);
  return nullptr;
}

CvlCmcpCommands* CvlCmcpCommandsConstruct(CvlCmcpCommands* x, const CvlString* from,
                                          const CvlCmcpCommand* commands, size_t count, int32_t version,
                                          CvlAllocator* allocator) {
  if (count == 0 || !commands || !from) return nullptr;
  CvlCmcpCommandsConstructDefault(x, allocator);
  // Stored as given, without a check. A document built with version 4 is made normally, but
  // CvlCmcpCommandsIsVersionSupported answers false for it.
  x->version = version;
  bool ok = CvlCmcpCommandsSetFrom(x, from) && CvlVector_CvlCmcpCommandReserve(&x->command, count);
  // ok ends the loop at the first failed copy. If the second of three commands fails, the third is
  // not tried and destructing x frees the first.
  for (size_t i = 0; ok && i < count; ++i) ok = CvlVector_CvlCmcpCommandPushBack(&x->command, &commands[i]);
  if (ok) return x;
  CvlCmcpCommandsDestruct(x);
  return nullptr;
}

CvlCmcpCommands* CvlCmcpCommandsConstructCStr(CvlCmcpCommands* x, const char* from,
                                              const CvlCmcpCommand* commands, size_t count, int32_t version,
                                              CvlAllocator* allocator) {
  return WithText(from, allocator, [&](const CvlString* text) {
    return CvlCmcpCommandsConstruct(x, text, commands, count, version, allocator);
  });
}

// Each line below defines one setter: ConferenceJoin gives CvlCmcpCommandSetConferenceJoin, which
// calls CvlCmcpCommandBodySetConferenceJoin on the command's body. The signature comes from the
// header's macro, so declaration and definition cannot drift apart. A new kind needs a line in
// both places.
#define CVLCMCP_COMMAND_BODY_SET(Kind, Type) \
  CVLCMCP_COMMAND_BODY_SETTER(Kind, Type) { return CvlCmcpCommandBodySet##Kind(&x->body, value); }
CVLCMCP_COMMAND_BODY_SET(ConferenceJoin, CvlCmcpConferenceJoin)
CVLCMCP_COMMAND_BODY_SET(ConferenceAccept, CvlCmcpConferenceAccept)
CVLCMCP_COMMAND_BODY_SET(ConferenceReject, CvlCmcpConferenceReject)
CVLCMCP_COMMAND_BODY_SET(ConferenceShow, CvlCmcpConferenceShow)
CVLCMCP_COMMAND_BODY_SET(ConferenceShowSelected, CvlCmcpConferenceShowSelected)
CVLCMCP_COMMAND_BODY_SET(ConferenceLeave, CvlCmcpConferenceLeave)
CVLCMCP_COMMAND_BODY_SET(ConferenceRefer, CvlCmcpConferenceRefer)
CVLCMCP_COMMAND_BODY_SET(Subscribe, CvlCmcpSubscribe)
CVLCMCP_COMMAND_BODY_SET(Unsubscribe, CvlCmcpUnsubscribe)
CVLCMCP_COMMAND_BODY_SET(Notify, CvlCmcpNotify)
CVLCMCP_COMMAND_BODY_SET(GenericCommand, CvlCmcpGenericCommand)
CVLCMCP_COMMAND_BODY_SET(Unparsed, CvlString)

const char* CvlCmcpCommandSetUnparsedCStr(CvlCmcpCommand* x, const char* value) {
  return CvlCmcpCommandBodySetUnparsedCStr(&x->body, value);
}

// The result points into the command itself and lives only as long as it does. It is writable even
// though the command is const, so a change through it changes the command.
CvlProtocolHeaderInfo* CvlCmcpCommandGetHeader(const CvlCmcpCommand* x) {
  return x ? const_cast<CvlProtocolHeaderInfo*>(&x->base) : nullptr;
}
// Unlike the getter, this does not test x for NULL; a command must be given.
CvlProtocolHeaderInfo* CvlCmcpCommandSetHeader(CvlCmcpCommand* x, const CvlProtocolHeaderInfo* header) {
  return CvlProtocolHeaderInfoAssign(&x->base, header);
}
CvlProtocolHeaderInfo* CvlCmcpCommandAssignHeaderContent(CvlCmcpCommand* x,
                                                         const CvlProtocolHeaderInfo* header) {
  return CvlProtocolHeaderInfoAssignContent(&x->base, header);
}
// Also a view into the record, not a copy. CvlCmcpDialogReadOutcome uses it to reach the peer's
// dialog id in a reply.
CvlProtocolHeaderInfo* CvlCmcpReplyGetHeader(const CvlCmcpReply* x) {
  return x ? const_cast<CvlProtocolHeaderInfo*>(&x->base) : nullptr;
}
CvlProtocolHeaderInfo* CvlCmcpReplySetHeader(CvlCmcpReply* x, const CvlProtocolHeaderInfo* header) {
  return CvlProtocolHeaderInfoAssign(&x->base, header);
}
CvlProtocolHeaderInfo* CvlCmcpReplyAssignHeaderContent(CvlCmcpReply* x, const CvlProtocolHeaderInfo* header) {
  return CvlProtocolHeaderInfoAssignContent(&x->base, header);
}

int32_t CvlCmcpCommandsGetSchemaVersion() { return kSchemaVersion; }
int32_t CvlCmcpRepliesGetSchemaVersion() { return kSchemaVersion; }
// The match is exact: with version 5 here, both 4 and 6 are refused.
bool CvlCmcpCommandsIsVersionSupported(const CvlCmcpCommands* x) { return x && x->version == kSchemaVersion; }
bool CvlCmcpRepliesIsVersionSupported(const CvlCmcpReplies* x) { return x && x->version == kSchemaVersion; }
const CvlSchemaParticle* const* CvlCmcpCommandsGetSchemaRoot() { return CvlCmcpCommandsGetSchema(); }
const CvlSchemaParticle* const* CvlCmcpRepliesGetSchemaRoot() { return CvlCmcpRepliesGetSchema(); }
