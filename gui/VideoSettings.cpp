/*
 * The defaults are the member initialisers in the header; both bodies add nothing.
 */
#include "gui/VideoSettings.h"

VideoSettings::VideoSettings() = default;
VideoSettings::~VideoSettings() = default;
