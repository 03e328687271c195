#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/format.h"

namespace tarvek {

// The log line of a message stamped at a given local time:
// "YYYY/MM/DD hh:mm:ss message\n" (no second line feed when the message ends with one).
std::string formatLogLine(const std::tm& localTime, std::string_view message);

// Writes one line to standard error (or to the descriptor set for tests) with
// a single write; lines of concurrent threads never interleave.
void logMessage(std::string_view message);

// Fills a message format (see formatText) and logs it.
void logf(std::string_view format, std::initializer_list<FormatArg> args);

// Redirects the process-wide logger, for tests; returns the previous descriptor.
int setLogDescriptor(int fd);

}  // namespace tarvek
