/*
 * Parses HTTP requests from reads split at any point, as a state machine whose place survives
 * between calls of parse(). Whole lines, runs of text and the body are taken in bulk where
 * possible; consume() judges the remaining bytes one by one and alone decides that a request is
 * complete or malformed. The bulk paths share state_, head_bytes_ and header_lines_ with it, so
 * they must accept and count exactly as it does. Once a request is complete or refused, reset()
 * has to run before the next one.
 */
#include "bosh/server/http_request_parser.h"

#include <algorithm>
#include <cstring>
#include <locale>

#include "net/HttpHeaderLine.h"

namespace http {

namespace {

bool is_ctl(char c) {
  // Bytes from 0x80 up become negative here and so are no control characters: 0xE9 is -23 and
  // passes in a URI or header value.
  const int v = static_cast<signed char>(c);
  return (v >= 0 && v <= 31) || v == 127;
}
bool is_token(char c) { return is_token_byte(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Drops white space of the global locale's space class from both ends; the
// facet is looked up once, not for every byte tested.
void trim(const char*& first, const char*& last) {
  // This copy keeps the facet alive until trim() returns, even if the global locale is replaced
  // meanwhile.
  const std::locale global;
  const auto& ctype = std::use_facet<std::ctype<char>>(global);
  while (first != last && ctype.is(std::ctype_base::space, *first)) ++first;
  while (last != first && ctype.is(std::ctype_base::space, *(last - 1))) --last;
}

}  // namespace

// Resets the parser only. The method and URI are appended to the request, and a request without a
// body leaves req.body alone, so the caller must supply a request whose fields are empty.
void request_parser::reset() {
  state_ = method_start;
  name_.clear();
  value_.clear();
  content_left_ = 0;
  head_bytes_ = 0;
  header_lines_ = 0;
}

// Headers left over from an earlier request would mix with the new ones, and would let a first
// header line that starts with a blank pass as a continuation.
void request_parser::recycle(request& req) { spares_.take_all(req.headers); }

// value_ stays as it is: a continuation line goes on from it untrimmed.
void request_parser::add_value(request& req) {
  // Runs at the CR of each line with text, so a continued header passes here again with the longer
  // text: "one " first, then "one two".
  const char* first = value_.data();
  const char* last = first + value_.size();
  trim(first, last);
  spares_.add(req.headers, name_, first, last);
}

std::pair<boost::tribool, std::size_t> request_parser::parse(request& req, const char* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    // With 10 bytes due and 4 at hand, all 4 are taken and 6 remain. If the next read brings 20, 5
    // go in here, consume() takes the last one and reports completion, and parse() returns 6; the
    // other 14 belong to what follows.
    if (state_ == body && content_left_ > 1) {
      // The body in one piece, leaving its last byte to consume().
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::int64_t>(content_left_ - 1, static_cast<std::int64_t>(size - i)));
      req.body.append(data + i, n);
      content_left_ -= static_cast<std::int64_t>(n);
      i += n;
      if (i == size) break;
    } else if (const std::size_t line = take_line(req, data + i, size - i)) {
      // A whole line only leads on to the next header line, so there is no verdict to return yet.
      i += line;
      continue;
    } else if (std::string* text = run_target(req)) {
      // A text's bytes in one piece, up to the byte that ends it (or that
      // the state refuses, or that exceeds the head's bound), which
      // consume() then judges.
      const std::size_t room = max_head_bytes - std::min(head_bytes_, max_head_bytes);
      // With head_bytes_ at 16380 the room is 4: a longer run stops there, and the next byte makes
      // consume() count 16385 and refuse it. The inner min keeps the subtraction from wrapping.
      const std::size_t end = i + std::min(run_length(data + i, size - i), room);
      text->append(data + i, end - i);
      head_bytes_ += end - i;
      i = end;
      if (i == size) break;
    }
    boost::tribool result = consume(req, data[i++]);
    // Only an indeterminate result fails both tests. i already counts the byte just judged, so the
    // caller goes on right after it.
    if (result || !result) return {result, i};
  }
  return {boost::indeterminate, size};
}

// A whole line at the start of a line state, when it is plainly well formed
// and within the bounds, is taken in one pass straight from the span;
// everything else goes byte by byte, which also finds where a fault lies.
std::size_t request_parser::take_line(request& req, const char* data, std::size_t size) {
  if (state_ == method_start) return take_request_line(req, data, size);
  // After 100 header lines consume() takes over: it still accepts the blank line that ends the
  // head, but refuses another header.
  if (state_ != header_line_start || header_lines_ >= max_header_lines) return 0;
  header_line line;
  // Nothing has been changed up to here, so after a 0 the byte-wise path can start the same line
  // afresh.
  if (!take_header_line(data, size, line) || head_bytes_ + line.length > max_head_bytes) return 0;
  ++header_lines_;
  head_bytes_ += line.length;
  const char* first = line.value.data();
  const char* last = first + line.value.size();
  // Trimmed as in add_value(), so that both paths store the same value.
  trim(first, last);
  spares_.add(req.headers, line.name, first, last);
  // A continuation line, here or in the next read, goes on from this one.
  const std::size_t after = line.length;
  // When the next byte is visible and no blank, no continuation can follow and the copies are
  // spared. The old name_ and value_ do no harm, since the next header name overwrites them.
  if (after == size || data[after] == ' ' || data[after] == '\t') {
    name_.assign(line.name);
    value_.assign(line.value);
  }
  return line.length;
}

std::size_t request_parser::take_request_line(request& req, const char* data, std::size_t size) {
  const auto* lf = static_cast<const char*>(std::memchr(data, '\n', size));
  // The line's end has not arrived yet; the bytes at hand are then taken by runs and single bytes.
  if (lf == nullptr) return 0;
  const std::size_t length = static_cast<std::size_t>(lf - data) + 1;
  if (head_bytes_ + length > max_head_bytes || lf - data < 2 || *(lf - 1) != '\r') return 0;
  const char* cr = lf - 1;
  const char* p = data;
  while (p != cr && is_token(*p)) ++p;
  if (p == data || p == cr || *p != ' ') return 0;
  const char* method_end = p++;
  const char* uri = p;
  while (p != cr && *p != ' ' && !is_ctl(*p)) ++p;
  if (p == cr || *p != ' ') return 0;
  const char* uri_end = p++;
  // The shortest version, such as HTTP/1.1, has 8 bytes. The digit loops below need no bound of
  // their own, because the CR stops them.
  if (cr - p < 8 || std::memcmp(p, "HTTP/", 5) != 0) return 0;
  p += 5;
  int numbers[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    if (!is_digit(*p)) return 0;
    numbers[k] = *p++ - '0';
    // The byte-wise path refuses a digit once the number has grown this far.
    while (is_digit(*p)) {
      // 99999 may still grow to 999999, but no further, which keeps the number well within an int.
      if (numbers[k] >= 100000) return 0;
      numbers[k] = numbers[k] * 10 + (*p++ - '0');
    }
    if (*p != (k == 0 ? '.' : '\r')) return 0;
    ++p;
  }
  // A CR inside the line also ends the second number; only the one directly before the LF will do.
  if (p != lf) return 0;
  // The first change to the request or the parser: the returns of 0 above leave both as they were.
  req.method.append(data, method_end);
  req.uri.append(uri, uri_end);
  req.http_version_major = numbers[0];
  req.http_version_minor = numbers[1];
  head_bytes_ += length;
  state_ = header_line_start;
  return length;
}

// Must name the same states as run_length(). The first byte of a method or header name is not
// among them, as consume() checks it and enters the state.
std::string* request_parser::run_target(request& req) {
  switch (state_) {
    case method:
      return &req.method;
    case uri:
      return &req.uri;
    case header_name:
      return &name_;
    case header_value:
      return &value_;
    default:
      return nullptr;
  }
}

// The bytes that only extend the text of the current state.
std::size_t request_parser::run_length(const char* data, std::size_t size) const {
  // A result of 0 leaves the byte to consume(), so each loop must stop at whatever that state does
  // not simply append.
  std::size_t n = 0;
  switch (state_) {
    case method:
    case header_name:
      while (n < size && is_token(data[n])) ++n;
      break;
    case uri:
      while (n < size && data[n] != ' ' && !is_ctl(data[n])) ++n;
      break;
    case header_value:
      while (n < size && !is_ctl(data[n])) ++n;
      break;
    default:
      break;
  }
  return n;
}

// Optional sign and decimal digits; negative or above the body limit is
// refused rather than wrapped.
bool request_parser::read_content_length(const request& req) {
  content_left_ = 0;
  auto it = req.headers.find("Content-Length");
  // Without the header content_left_ stays 0, and the request ends with its head.
  if (it == req.headers.end() || it->second.empty()) return true;
  const std::string& text = it->second.front();
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // An empty value or a lone sign is malformed.
  if (i == text.size()) return false;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return false;
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so value cannot overflow however long the text is: 4194304 passes,
    // 4194305 does not.
    if (value > max_body_bytes) return false;
  }
  // "-0" is accepted as zero.
  if (negative && value != 0) return false;
  content_left_ = value;
  return true;
}

boost::tribool request_parser::consume(request& req, char c) {
  // Counts the CR and LF bytes of the head too. Body bytes are left out, as content_left_ bounds
  // them.
  if (state_ != body && ++head_bytes_ > max_head_bytes) return false;
  switch (state_) {
    case method_start:
      if (!is_token(c)) return false;
      req.method.push_back(c);
      state_ = method;
      return boost::indeterminate;
    case method:
      if (c == ' ') {
        state_ = uri;
      } else if (is_token(c)) {
        req.method.push_back(c);
      } else {
        return false;
      }
      return boost::indeterminate;
    case uri:
      if (c == ' ') {
        state_ = http_h;
      } else if (is_ctl(c)) {
        return false;
      } else {
        req.uri.push_back(c);
      }
      return boost::indeterminate;
    case http_h:
      // The protocol name is matched in capitals only, as in take_request_line().
      if (c != 'H') return false;
      state_ = http_t1;
      return boost::indeterminate;
    case http_t1:
      if (c != 'T') return false;
      state_ = http_t2;
      return boost::indeterminate;
    case http_t2:
      if (c != 'T') return false;
      state_ = http_p;
      return boost::indeterminate;
    case http_p:
      if (c != 'P') return false;
      state_ = http_slash;
      return boost::indeterminate;
    case http_slash:
      if (c != '/') return false;
      req.http_version_major = 0;
      req.http_version_minor = 0;
      state_ = major_start;
      return boost::indeterminate;
    case major_start:
      if (!is_digit(c)) return false;
      req.http_version_major = c - '0';
      state_ = major;
      return boost::indeterminate;
    case major:
      if (c == '.') {
        state_ = minor_start;
      } else if (is_digit(c) && req.http_version_major < 100000) {
        req.http_version_major = req.http_version_major * 10 + (c - '0');
      } else {
        return false;
      }
      return boost::indeterminate;
    case minor_start:
      if (!is_digit(c)) return false;
      req.http_version_minor = c - '0';
      state_ = minor;
      return boost::indeterminate;
    case minor:
      if (c == '\r') {
        state_ = line_end;
      } else if (is_digit(c) && req.http_version_minor < 100000) {
        req.http_version_minor = req.http_version_minor * 10 + (c - '0');
      } else {
        return false;
      }
      return boost::indeterminate;
    case line_end:
      if (c != '\n') return false;
      state_ = header_line_start;
      return boost::indeterminate;
    case header_line_start:
      // Tested before the count, so the blank line does not use up one of the allowed header
      // lines.
      if (c == '\r') {
        state_ = head_end;
        return boost::indeterminate;
      }
      if (++header_lines_ > max_header_lines) return false;
      // A blank at the start needs an earlier header to continue; otherwise it fails the token
      // test below and the request is refused.
      if ((c == ' ' || c == '\t') && !req.headers.empty()) {
        state_ = continuation;
      } else if (is_token(c)) {
        name_.assign(1, c);
        value_.clear();
        state_ = header_name;
      } else {
        return false;
      }
      return boost::indeterminate;
    case continuation:
      if (c == '\r') {
        // A continuation of blanks alone adds nothing to the header.
        state_ = header_line_end;
      } else if (c == ' ' || c == '\t') {
      } else if (is_ctl(c)) {
        return false;
      } else {
        // Leading blanks were dropped, so the text joins directly onto what value_ holds.
        value_.push_back(c);
        state_ = header_value;
      }
      return boost::indeterminate;
    case header_name:
      if (c == ':') {
        state_ = space_before_value;
      } else if (is_token(c)) {
        name_.push_back(c);
      } else {
        return false;
      }
      return boost::indeterminate;
    case space_before_value:
      // One space must follow the colon here; further ones enter value_ and are trimmed off by
      // add_value().
      if (c != ' ') return false;
      state_ = header_value;
      return boost::indeterminate;
    case header_value:
      if (c == '\r') {
        add_value(req);
        state_ = header_line_end;
      } else if (is_ctl(c)) {
        return false;
      } else {
        value_.push_back(c);
      }
      return boost::indeterminate;
    case header_line_end:
      if (c != '\n') return false;
      state_ = header_line_start;
      return boost::indeterminate;
    case head_end:
      // Needs all headers stored, which holds once the blank line has begun. A bad length refuses
      // the request before any body is read.
      if (!read_content_length(req)) return false;
      if (c != '\n') return false;
      if (content_left_ == 0) return true;
      req.body.clear();
      // Taken in pieces: grown once, not copied over while it comes.
      req.body.reserve(static_cast<std::size_t>(content_left_));
      state_ = body;
      return boost::indeterminate;
    case body:
      req.body.push_back(c);
      // parse() hands over just the last body byte, so the count goes from 1 to 0 here.
      return --content_left_ == 0 ? boost::tribool(true) : boost::tribool(boost::indeterminate);
  }
  return false;
}

}  // namespace http
