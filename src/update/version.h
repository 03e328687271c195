#pragma once

#include <string_view>

namespace tarvek {

// Whether `candidate` is strictly newer than `current`: an optional lower-case
// "v" dropped, then the first three "."-separated components compared as signed
// 64-bit integers (missing or non-integer components count as 0; digits too
// large saturate at the 64-bit limits).
bool compareVersions(std::string_view candidate, std::string_view current);

}  // namespace tarvek
