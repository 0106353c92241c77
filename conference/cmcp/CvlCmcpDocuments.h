#pragma once
// The CMCP documents beyond their generated records: the constructors whose
// arguments differ from a record's required fields, the header views of a
// command and a reply, and the schema version both documents carry.

#include <cstddef>
#include <cstdint>

#include "conference/CvlCmcp.h"

// The resources are copied in array order; no record (x untouched) for a
// count of 0 and NULL when memory runs out.
CvlCmcpSubscribe* CvlCmcpSubscribeConstruct(CvlCmcpSubscribe* x, const CvlString* resources, size_t count,
                                            const CvlString* package, uint32_t duration,
                                            CvlAllocator* allocator);
CvlCmcpSubscribe* CvlCmcpSubscribeConstructCStr(CvlCmcpSubscribe* x, const CvlString* resources, size_t count,
                                                const char* package, uint32_t duration,
                                                CvlAllocator* allocator);
CvlCmcpUnsubscribe* CvlCmcpUnsubscribeConstruct(CvlCmcpUnsubscribe* x, const CvlString* resources,
                                                size_t count, const CvlString* package,
                                                CvlAllocator* allocator);
CvlCmcpUnsubscribe* CvlCmcpUnsubscribeConstructCStr(CvlCmcpUnsubscribe* x, const CvlString* resources,
                                                    size_t count, const char* package,
                                                    CvlAllocator* allocator);

// The header part takes the dialog id only (no authentication, no isFocus);
// the body is copied.
CvlCmcpCommand* CvlCmcpCommandConstruct(CvlCmcpCommand* x, const CvlProtocolDialogId* dialogId,
                                        const CvlCmcpCommandBody* body, CvlAllocator* allocator);
// No errorInfo, duration or body.
CvlCmcpReply* CvlCmcpReplyConstruct(CvlCmcpReply* x, const CvlProtocolDialogId* dialogId, int32_t result,
                                    CvlAllocator* allocator);

// The commands are copied in array order; atomic and unparsedAttr stay
// absent. No document (x untouched) for a count of 0.
CvlCmcpCommands* CvlCmcpCommandsConstruct(CvlCmcpCommands* x, const CvlString* from,
                                          const CvlCmcpCommand* commands, size_t count, int32_t version,
                                          CvlAllocator* allocator);
CvlCmcpCommands* CvlCmcpCommandsConstructCStr(CvlCmcpCommands* x, const char* from,
                                              const CvlCmcpCommand* commands, size_t count, int32_t version,
                                              CvlAllocator* allocator);

// A body set directly on a command, as the body's set of that kind does: the
// held record, or NULL (the old body kept) when the copy fails.
#define CVLCMCP_COMMAND_BODY_SETTER(Kind, Type) \
  Type* CvlCmcpCommandSet##Kind(CvlCmcpCommand* x, const Type* value)
CVLCMCP_COMMAND_BODY_SETTER(ConferenceJoin, CvlCmcpConferenceJoin);
CVLCMCP_COMMAND_BODY_SETTER(ConferenceAccept, CvlCmcpConferenceAccept);
CVLCMCP_COMMAND_BODY_SETTER(ConferenceReject, CvlCmcpConferenceReject);
CVLCMCP_COMMAND_BODY_SETTER(ConferenceShow, CvlCmcpConferenceShow);
CVLCMCP_COMMAND_BODY_SETTER(ConferenceShowSelected, CvlCmcpConferenceShowSelected);
CVLCMCP_COMMAND_BODY_SETTER(ConferenceLeave, CvlCmcpConferenceLeave);
CVLCMCP_COMMAND_BODY_SETTER(ConferenceRefer, CvlCmcpConferenceRefer);
CVLCMCP_COMMAND_BODY_SETTER(Subscribe, CvlCmcpSubscribe);
CVLCMCP_COMMAND_BODY_SETTER(Unsubscribe, CvlCmcpUnsubscribe);
CVLCMCP_COMMAND_BODY_SETTER(Notify, CvlCmcpNotify);
CVLCMCP_COMMAND_BODY_SETTER(GenericCommand, CvlCmcpGenericCommand);
CVLCMCP_COMMAND_BODY_SETTER(Unparsed, CvlString);
const char* CvlCmcpCommandSetUnparsedCStr(CvlCmcpCommand* x, const char* value);

// A command or reply is its header.
CvlProtocolHeaderInfo* CvlCmcpCommandGetHeader(const CvlCmcpCommand* x);
CvlProtocolHeaderInfo* CvlCmcpCommandSetHeader(CvlCmcpCommand* x, const CvlProtocolHeaderInfo* header);
CvlProtocolHeaderInfo* CvlCmcpCommandAssignHeaderContent(CvlCmcpCommand* x,
                                                         const CvlProtocolHeaderInfo* header);
CvlProtocolHeaderInfo* CvlCmcpReplyGetHeader(const CvlCmcpReply* x);
CvlProtocolHeaderInfo* CvlCmcpReplySetHeader(CvlCmcpReply* x, const CvlProtocolHeaderInfo* header);
CvlProtocolHeaderInfo* CvlCmcpReplyAssignHeaderContent(CvlCmcpReply* x, const CvlProtocolHeaderInfo* header);

// The schema version both documents are written with.
int32_t CvlCmcpCommandsGetSchemaVersion();
int32_t CvlCmcpRepliesGetSchemaVersion();
// True when a document is given and carries that version. The reader does
// not look at the version; the receiver decides with these.
bool CvlCmcpCommandsIsVersionSupported(const CvlCmcpCommands* x);
bool CvlCmcpRepliesIsVersionSupported(const CvlCmcpReplies* x);
// The reader's root lists: "commands" and "replies", once each.
const CvlSchemaParticle* const* CvlCmcpCommandsGetSchemaRoot();
const CvlSchemaParticle* const* CvlCmcpRepliesGetSchemaRoot();
