#pragma once
// What a subsystem includes to log.
#include "log/Exception.h"
#include "log/LogFunctions.h"
#include "log/LogLevel.h"
#include "log/LogMessage.h"
