#include "net/HttpResponseParser.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "net/HttpHeaderLine.h"
#include "net/HttpResponse.h"

namespace http_client {

namespace {

// Three-digit status codes; versions stay far below this too. Bounding the
// digits keeps the running value from overflowing.
constexpr int kMaxNumber = 999;

bool is_ctl(int c) { return (c >= 0 && c <= 31) || c == 127; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

bool add_digit(int& value, int c) {
  int next = value * 10 + (c - '0');
  if (next > kMaxNumber) return false;
  value = next;
  return true;
}



// Optional sign, then digits only, within the range of int.
bool read_int(const std::string& text, long long& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(static_cast<unsigned char>(text[i]))) return false;
    v = v * 10 + (text[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  v = negative ? -v : v;
  if (v > INT_MAX || v < INT_MIN) return false;
  out = v;
  return true;
}

}  // namespace

void response_parser::recycle(http::response& r) {
  r.http_version_major = 0;
  r.http_version_minor = 0;
  r.reason.clear();
  r.status = 0;
  spares_.take_all(r.headers);
  r.body.clear();
}

boost::tribool response_parser::parse(http::response& r, const char* begin, const char* end,
                                      std::size_t& consumed) {
  const char* p = begin;
  while (p != end) {
    if (state == 20 && body_remaining > 1) {
      // Bulk copy of the body, leaving the last byte to the step function.
      std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(body_remaining - 1),
                                            static_cast<std::size_t>(end - p));
      r.body.append(p, n);
      body_remaining -= static_cast<int>(n);
      p += n;
      continue;
    }
    if (const std::size_t line = take_line(r, p, static_cast<std::size_t>(end - p))) {
      p += line;
      continue;
    }
    if (std::string* text = run_target(r)) {
      // A text's bytes in one piece, up to the byte that ends it (or that
      // the state refuses, or that exceeds the head's bound), which the
      // step function then judges.
      const std::size_t room = kMaxHeaderBytes - std::min(header_bytes_, kMaxHeaderBytes);
      const std::size_t n = std::min(run_length(p, static_cast<std::size_t>(end - p)), room);
      text->append(p, n);
      header_bytes_ += n;
      p += n;
      if (p == end) break;
    }
    boost::tribool result = consume(r, *p++);
    if (result || !result) {
      consumed = static_cast<std::size_t>(p - begin);
      return result;
    }
  }
  consumed = static_cast<std::size_t>(p - begin);
  return boost::indeterminate;
}

// A whole line at the start of a line state, when it is plainly well formed
// and within the bound, is taken in one pass straight from the span;
// everything else goes byte by byte, which also finds where a fault lies.
std::size_t response_parser::take_line(http::response& r, const char* p, std::size_t size) {
  if (state == 0) return take_status_line(r, p, size);
  if (state != 13) return 0;
  http::header_line line;
  if (!http::take_header_line(p, size, line) || header_bytes_ + line.length > kMaxHeaderBytes) return 0;
  header_bytes_ += line.length;
  const char* first = line.value.data();
  const char* last = first + line.value.size();
  while (first != last && std::isspace(static_cast<unsigned char>(*first))) ++first;
  while (last != first && std::isspace(static_cast<unsigned char>(*(last - 1)))) --last;
  spares_.add(r.headers, line.name, first, last);
  // A continuation line, here or in the next read, goes on from this one.
  if (line.length == size || p[line.length] == ' ' || p[line.length] == '\t') {
    header_name.assign(line.name);
    header_value.assign(line.value);
  }
  return line.length;
}

std::size_t response_parser::take_status_line(http::response& r, const char* p, std::size_t size) {
  const auto* lf = static_cast<const char*>(std::memchr(p, '\n', size));
  if (lf == nullptr) return 0;
  const std::size_t length = static_cast<std::size_t>(lf - p) + 1;
  // The reason may hold any byte but CR, a line feed too: such a line, like
  // any other odd one, goes byte by byte.
  if (length > kMaxHeaderBytes || lf - p < 5 || *(lf - 1) != '\r' || std::memcmp(p, "HTTP/", 5) != 0)
    return 0;
  const char* cr = lf - 1;
  const char* q = p + 5;
  int numbers[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    // The status may have no digit at all; the version numbers need one.
    if (k < 2 && !is_digit(static_cast<unsigned char>(*q))) return 0;
    while (is_digit(static_cast<unsigned char>(*q)))
      if (!add_digit(numbers[k], static_cast<unsigned char>(*q++))) return 0;
    if (*q != (k == 0 ? '.' : ' ')) return 0;
    ++q;
  }
  for (const char* c = q; c != cr; ++c)
    if (*c == '\r') return 0;
  r.http_version_major = numbers[0];
  r.http_version_minor = numbers[1];
  r.status = numbers[2];
  r.reason.append(q, cr);
  header_bytes_ = length;
  state = 13;
  return length;
}

std::string* response_parser::run_target(http::response& r) {
  switch (state) {
    case 11:
      return &r.reason;
    case 15:
      return &header_name;
    case 17:
      return &header_value;
    default:
      return nullptr;
  }
}

// The bytes that only extend the text of the current state.
std::size_t response_parser::run_length(const char* p, std::size_t size) const {
  std::size_t n = 0;
  switch (state) {
    case 11:
      while (n < size && p[n] != '\r') ++n;
      break;
    case 15:
      while (n < size && http::is_token_byte(p[n])) ++n;
      break;
    case 17:
      while (n < size && !is_ctl(static_cast<unsigned char>(p[n]))) ++n;
      break;
    default:
      break;
  }
  return n;
}

boost::tribool response_parser::evaluate_content_length(http::response& r) {
  auto it = r.headers.find("Content-Length");
  if (it == r.headers.end() || it->second.empty()) {
    body_remaining = 0;
    return boost::indeterminate;
  }
  long long v = 0;
  // A negative length would never let the body end.
  if (!read_int(it->second.front(), v) || v < 0) return false;
  if (static_cast<unsigned long long>(v) > max_body_) return false;
  body_remaining = static_cast<int>(v);
  return boost::indeterminate;
}

boost::tribool response_parser::consume(http::response& r, char ch) {
  const int c = static_cast<unsigned char>(ch);
  if (state == 0) header_bytes_ = 0;
  if (state < 20 && ++header_bytes_ > kMaxHeaderBytes) return false;
  // A complete response takes no further byte: they belong to what follows,
  // and only a reset starts the next response.
  switch (state) {
    case 0:
      if (c != 'H') return false;
      state = 1;
      return boost::indeterminate;
    case 1:
      if (c != 'T') return false;
      state = 2;
      return boost::indeterminate;
    case 2:
      if (c != 'T') return false;
      state = 3;
      return boost::indeterminate;
    case 3:
      if (c != 'P') return false;
      state = 4;
      return boost::indeterminate;
    case 4:
      if (c != '/') return false;
      r.http_version_major = 0;
      r.http_version_minor = 0;
      state = 5;
      return boost::indeterminate;
    case 5:
      if (!is_digit(c) || !add_digit(r.http_version_major, c)) return false;
      state = 6;
      return boost::indeterminate;
    case 6:
      if (c == '.') {
        state = 7;
        return boost::indeterminate;
      }
      if (is_digit(c) && add_digit(r.http_version_major, c)) return boost::indeterminate;
      return false;
    case 7:
      if (!is_digit(c) || !add_digit(r.http_version_minor, c)) return false;
      state = 8;
      return boost::indeterminate;
    case 8:
      if (c == ' ') {
        r.status = 0;
        state = 9;
        return boost::indeterminate;
      }
      if (is_digit(c) && add_digit(r.http_version_minor, c)) return boost::indeterminate;
      return false;
    case 9:
      if (c == ' ') {
        state = 11;
        return boost::indeterminate;
      }
      if (is_digit(c) && add_digit(r.status, c)) return boost::indeterminate;
      return false;
    case 11:
      if (c == '\r')
        state = 12;
      else
        r.reason.push_back(ch);
      return boost::indeterminate;
    case 12:
      if (c != '\n') return false;
      state = 13;
      return boost::indeterminate;
    case 13:
      if (c == '\r') {
        state = 19;
        return boost::indeterminate;
      }
      if ((c == ' ' || c == '\t') && !r.headers.empty()) {
        // Folded continuation: joined to the previous line's raw value and
        // added, trimmed, as a further value of that header.
        state = 14;
        return boost::indeterminate;
      }
      if (!http::is_token_byte(ch)) return false;
      header_name.assign(1, ch);
      header_value.clear();
      state = 15;
      return boost::indeterminate;
    case 14:
      if (c == ' ' || c == '\t') return boost::indeterminate;
      if (c == '\r') {
        state = 18;
        return boost::indeterminate;
      }
      if (is_ctl(c)) return false;
      header_value.push_back(ch);
      state = 17;
      return boost::indeterminate;
    case 15:
      if (c == ':') {
        state = 16;
        return boost::indeterminate;
      }
      if (!http::is_token_byte(ch)) return false;
      header_name.push_back(ch);
      return boost::indeterminate;
    case 16:
      if (c != ' ') return false;
      state = 17;
      return boost::indeterminate;
    case 17:
      if (c == '\r') {
        // header_value stays untrimmed: a continuation line goes on from it.
        const char* first = header_value.data();
        const char* last = first + header_value.size();
        while (first != last && std::isspace(static_cast<unsigned char>(*first))) ++first;
        while (last != first && std::isspace(static_cast<unsigned char>(*(last - 1)))) --last;
        spares_.add(r.headers, header_name, first, last);
        state = 18;
        return boost::indeterminate;
      }
      if (is_ctl(c)) return false;
      header_value.push_back(ch);
      return boost::indeterminate;
    case 18:
      if (c != '\n') return false;
      state = 13;
      return boost::indeterminate;
    case 19: {
      if (connect_replies_ && r.status >= 200 && r.status <= 299) {
        if (c != '\n') return false;
        body_remaining = 0;
        state = kFinished;
        return true;
      }
      boost::tribool length = evaluate_content_length(r);
      if (!length) return false;
      if (c != '\n') return false;
      if (body_remaining != 0) {
        r.body.clear();
        r.body.reserve(static_cast<std::size_t>(body_remaining));
        state = 20;
        return boost::indeterminate;
      }
      state = kFinished;
      return true;
    }
    case 20:
      r.body.push_back(ch);
      if (--body_remaining != 0) return boost::indeterminate;
      state = kFinished;
      return true;
    default:
      return false;
  }
}

}  // namespace http_client
