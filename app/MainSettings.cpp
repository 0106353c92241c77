/*
 * Joins "1.10." and the source revision, which must be a quoted literal, at compile time; without
 * a defined revision the version is "1.10.0".
 */
#include "app/MainSettings.h"

#ifndef NORV_SOURCE_REVISION
#define NORV_SOURCE_REVISION "0"
#endif

MainSettings::MainSettings() : version("1.10." NORV_SOURCE_REVISION) {}
