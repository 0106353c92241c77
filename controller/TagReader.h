#pragma once
// The text-level element reader and the five-entity escaping of the web UI's
// <norv> messages. No general XML: plain text search, the first match wins,
// nesting and attributes are not interpreted. Thread-safe (no shared state).

#include <string>

// out becomes the text between the first "<tag>" and the first "</tag>"
// after it, or "" when only "<tag/>" is there. Otherwise throws
// app_exception "missing tag: " + tag (logged at DEBUG first when log is set).
void GetTagContent(const std::string& source, const std::string& tag, std::string& out, bool log);

// The same without the exception: false, with out unchanged, when missing.
bool TryGetTagContent(const std::string& source, const std::string& tag, std::string& out);

// Replaces &amp; &quot; &apos; &lt; &gt; in place, one entity at a time in
// that order, so "&amp;lt;" ends up as "<".
void XmlUnescape(std::string& text);

// An escaped copy: & " ' < > in that order.
std::string EscapeForUi(const std::string& text);
