#pragma once
// Appending XML to a kit string, as the schema-bound records write
// themselves: no declaration, no white space, never an empty-element tag.
// Every function gives false, leaving what was appended so far, when the
// string cannot grow.
//
// Escaping: '&' "&amp;", '<' "&lt;", '"' "&quot;"; '>' and '\'' stay, except
// the '>' that ends "]]>", written "&gt;" so that the text stays well-formed.
// A carriage return is written "&#13;", and in attribute values a tab "&#9;"
// and a line feed "&#10;", so that they read back as they were.
// A byte that is no character XML 1.0 allows (C0 controls other than tab,
// line feed and carriage return, U+FFFE, U+FFFF, surrogates, broken UTF-8)
// is written as U+FFFD.

#include <cstddef>
#include <cstdint>

struct CvlString;

// "<name", or "<prefix:name xmlns:prefix="uri"" when prefix and uri are both
// given and not empty. The start tag stays open for attributes.
bool CvlXmlAppendStartTag(CvlString* out, const char* name, const char* prefix, const char* uri);
bool CvlXmlCloseStartTag(CvlString* out);
// "</name>" or "</prefix:name>" (prefix given and not empty).
bool CvlXmlAppendEndTag(CvlString* out, const char* name, const char* prefix);
// ' name="value"', the value escaped.
bool CvlXmlAppendAttr(CvlString* out, const char* name, const char* value, size_t length);
bool CvlXmlAppendAttrU32(CvlString* out, const char* name, uint32_t value);
bool CvlXmlAppendAttrI32(CvlString* out, const char* name, int32_t value);
bool CvlXmlAppendAttrBool(CvlString* out, const char* name, bool value);
// A number in decimal.
bool CvlXmlAppendU32(CvlString* out, uint32_t value);
bool CvlXmlAppendI32(CvlString* out, int32_t value);
bool CvlXmlAppendEscaped(CvlString* out, const char* text, size_t length);
// "<name>value</name>", a text escaped.
bool CvlXmlAppendElement(CvlString* out, const char* name, const char* text, size_t length);
bool CvlXmlAppendElementU32(CvlString* out, const char* name, uint32_t value);
bool CvlXmlAppendElementI32(CvlString* out, const char* name, int32_t value);
// Kept raw XML, as it stands.
bool CvlXmlAppendRaw(CvlString* out, const char* text, size_t length);
