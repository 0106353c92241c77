#pragma once
// The meeting a command line names, as the meeting window and the launch
// context compare them. Plain functions; any thread.

#include <string>

// The first word holding a "norv" or "app" path part: the part after it
// and the next one cut at "?". Both empty when no word has such a part.
void ParseZederidCommandLine(const std::string& commandLine, std::string& firstPart, std::string& secondPart);
bool IsSameZederidCommandLine(const std::string& a, const std::string& b);
void GetZederidIdFromCommandLine(const std::string& commandLine, std::string& id);
