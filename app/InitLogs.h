#pragma once
// Sets up the run's log file from the ini file: the dated file in the logs
// folder, the "Norv_Zederid.txt" link to it and the clean-up of old files.
// Called once, on the main thread, during start-up, after the log engine
// exists.

#include <string>

class iniFile;

// Returns the log level in use; 0 means logging to a file is off (then no
// file, no link and no clean-up). skip is set when no ini file was loaded.
// Throws norv::ExceptionBase<norv::log::LogEventHandler> when there is no
// engine or the file can't be opened, and when RetentionDays is not a
// number (then before anything is created).
int InitLogs(const iniFile& ini, bool skip, const std::string& logsFolder);
