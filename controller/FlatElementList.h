#pragma once
// The parameter form of PL_SETTINGS and STORE_NORV_STATE: simple elements
// written back to back, each a key element holding its value text, or a key
// in the empty-element form. Plain text scan, like the rest of the protocol;
// values are kept as received (still escaped). Thread-safe (no shared state).

#include <map>
#include <string>

// Scans text from the front: each "<key>" takes the text up to the first
// "</key>" after it as its value and the scan goes on after that closing
// tag; "<key/>" stores key with an empty value. Text between elements, stray
// closing tags and an opening tag without its closing one are skipped.
// Later entries replace earlier ones of the same key; nothing is removed.
void ParseFlatElementList(const std::string& text, std::map<std::string, std::string>& out);
