/*
 * Builds the shared settings on first use through a function-local static.
 */
#include "gui/VideoOptions.h"

#include "gui/VideoSettings.h"

VideoSettings& VideoOptions::Instance() {
  static VideoSettings settings;
  return settings;
}
