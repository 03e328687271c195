/*
 * Fills message formats in a single pass. Each "%" plus its next character takes the next
 * argument's text, whatever that character is. "%%" gives a percent sign, and a lone trailing "%"
 * is copied. For example, "a %s %d%%" with {"x", 5} gives "a x 5%".
 */
#include "core/format.h"

namespace tarvek {

FormatArg::FormatArg(long long value) : owned_(std::to_string(value)) {}

FormatArg::FormatArg(unsigned long long value) : owned_(std::to_string(value)) {}

std::string formatText(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    out += next->text();
    ++next;
  }
  return out;
}

}  // namespace tarvek
