#include "host/upper_case.h"

#include <locale.h>
#include <wctype.h>

#include "core/utf8.h"

namespace tarvek {
namespace {

// The C library's simple mappings of the C.UTF-8 locale (Debian's libc ships
// it with every system), independent of the locale the process runs in.
locale_t utf8Locale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

char32_t simpleUpperCase(char32_t c) {
  if (locale_t locale = utf8Locale()) return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), locale));
  return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

std::string toUpperSimple(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c = 0;
    size_t length = 1;
    if (decodeUtf8(text, c, length)) {
      appendUtf8(out, simpleUpperCase(c));
    } else {
      length = 1;
      out.push_back(text[0]);
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace tarvek
