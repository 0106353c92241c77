/*
 * Maps a SCIP reply code to a fixed English phrase, with a fallback for codes outside its list.
 */
#include "conference/CvlScipReplyCode.h"

// The result points to a string literal: it is never NULL, stays valid for the whole run and must
// not be freed or changed by the caller.
const char* CvlScipReplyCodeToString(int32_t code) {
  switch (code) {
    case CVLSCIP_OK: return "OK";
    case CVLSCIP_MISC_CLIENT_ERROR: return "Misc. Client Error";
    case CVLSCIP_VERSION_NOT_SUPPORTED: return "Version not supported";
    case CVLSCIP_PROTOCOL_VIOLATION: return "Protocol violation";
    case CVLSCIP_PERMISSION_DENIED: return "Permission denied";
    case CVLSCIP_UNKNOWN_DIALOG: return "Unknown dialog";
    case CVLSCIP_DIALOG_TERMINATING: return "Dialog terminating";
    case CVLSCIP_INVALID_STATE: return "Invalid state";
    case CVLSCIP_INTERVAL_TOO_BRIEF: return "Interval too brief";
    case CVLSCIP_CAPABILITIES_NOT_SUPPORTED: return "Capabilities not supported";
    case CVLSCIP_UPDATE_IN_PROGRESS: return "Update already in progress";
    case CVLSCIP_UNKNOWN_PACKAGE: return "Unknown package";
    case CVLSCIP_PACKAGE_SYNTAX_ERROR: return "Package syntax error";
    case CVLSCIP_UNKNOWN_RESOURCE: return "Unknown resource";
    case CVLSCIP_MISC_SERVER_ERROR: return "Misc. server error";
    case CVLSCIP_NOT_IMPLEMENTED: return "Not implemented";
    case CVLSCIP_SHUTTING_DOWN: return "Shutting down";
    case CVLSCIP_OUT_OF_RESOURCES: return "Out of resources";
    case CVLSCIP_NO_CRYPTO_SUPPORT: return "No cryptographic support";
    case CVLSCIP_BUSY: return "Busy";
    case CVLSCIP_GLARE: return "Glare";
  }
  // The switch has no default, so a code without a case ends up here. A new reply code reads as
  // unknown until it gets its own case.
  return "Unknown error";
}
