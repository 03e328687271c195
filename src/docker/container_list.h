#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace tarvek {

// One container of the Engine's listing, decoded generically: a JSON object
// with every member the Engine sent. Numbers are held as doubles, as in every
// other generically decoded value of the agent (command arguments), so one
// text form serves both.
using ContainerListEntry = nlohmann::json;
using ContainerList = std::vector<ContainerListEntry>;

// Deepest nesting accepted in a container listing. Engine replies nest a few
// levels; the limit keeps code that walks an entry recursively off the end of
// its stack when the bytes are not the Engine's.
inline constexpr size_t kMaxContainerListDepth = kMaxJsonDepth;

// The body as a container listing: exactly one JSON array, blanks allowed
// around it, whose elements are all objects. Nothing for anything else: not
// JSON, text after the array, null, an Engine error object, an element that
// is not an object, nesting deeper than kMaxContainerListDepth. "[]" is an
// empty list.
std::optional<ContainerList> decodeContainerList(std::string_view body);

// The number of elements of a body that is exactly one JSON array of values
// of any kind (blanks allowed around it); nothing when it is not.
std::optional<int64_t> countJsonArrayElements(std::string_view body);

}  // namespace tarvek
