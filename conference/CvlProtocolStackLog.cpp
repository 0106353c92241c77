/*
 * Each accessor registers its category on its first call and keeps the pointer in a function-local
 * static, which C++ initializes once even when several threads make that first call together.
 */
#include "conference/CvlProtocolStackLog.h"

#include "platform/kit/CvlLog.h"

CvlLogCategory* CvlProtocolStackLog() {
  static CvlLogCategory* category = CvlLogRegisterCategory("CvlProtocolStack", "Protocol stack");
  return category;
}

CvlLogCategory* CvlProtocolStackStatsLog() {
  static CvlLogCategory* category =
      CvlLogRegisterCategory("CvlProtocolStackStats", "Protocol stack transaction statistics");
  return category;
}

CvlLogCategory* CvlProtocolStackRttLog() {
  static CvlLogCategory* category =
      CvlLogRegisterCategory("CvlProtocolStackRtt", "Protocol stack round-trip time statistics");
  return category;
}
