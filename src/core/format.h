#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarvek {

// One argument of a message format: a text, an integer, an error whose
// message stands in for "%v", or the outcome of an operation, which shows as
// its error or as "<nil>" when it succeeded.
class FormatArg {
 public:
  FormatArg(std::string_view text) : text_(text) {}              // NOLINT
  FormatArg(const std::string& text) : text_(text) {}            // NOLINT
  FormatArg(const char* text) : text_(text ? text : "") {}       // NOLINT
  FormatArg(const Error& error) : text_(error.message) {}        // NOLINT
  template <class T>
  FormatArg(const Result<T>& outcome)                            // NOLINT
      : owned_(outcome.ok() ? std::string("<nil>") : outcome.error().message) {}
  FormatArg(int value) : FormatArg(static_cast<long long>(value)) {}           // NOLINT
  FormatArg(long value) : FormatArg(static_cast<long long>(value)) {}          // NOLINT
  FormatArg(long long value);                                                  // NOLINT
  FormatArg(unsigned long value) : FormatArg(static_cast<unsigned long long>(value)) {}  // NOLINT
  FormatArg(unsigned long long value);                                         // NOLINT

  std::string_view text() const { return owned_ ? std::string_view(*owned_) : text_; }

 private:
  std::string_view text_;
  std::optional<std::string> owned_;
};

// Fills a message format: "%s", "%d" and "%v" each take the next argument in
// its text form, "%%" is a percent sign. The formats are the system's fixed
// texts, so an argument count that does not match is a programming error; it
// never crashes (missing arguments print as "%!v(MISSING)", extra ones are dropped).
std::string formatText(std::string_view format, std::initializer_list<FormatArg> args);

}  // namespace tarvek
