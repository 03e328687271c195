/*
 * Percent-encodes names for Docker Engine URLs: both functions keep the unreserved bytes as they
 * are and write every other byte as % and two upper-case hex digits, the query form writing a
 * space as +.
 */
#include "docker/path_encoding.h"

namespace tarvek {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // High nibble first: a "/" byte, 0x2F, becomes %2F.
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string escapePathSegment(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  if (value == "." || value == "..") {
    // Only the whole values are treated so: "..." matches neither and passes through unchanged.
    for (unsigned char c : value) appendEscaped(out, c);
    return out;
  }
  for (unsigned char c : value) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string escapeQueryComponent(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace tarvek
