// Any bytes as the Engine's reply to a container listing give a list of
// objects or nothing, and a count or nothing, without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "docker/container_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto list = tarvek::decodeContainerList(body);
  auto count = tarvek::countJsonArrayElements(body);
  if (list) {
    // A listing is also an array, and of the same length.
    if (!count || static_cast<size_t>(*count) != list->size()) std::abort();
    for (const auto& entry : *list) {
      if (!entry.is_object()) std::abort();
    }
  }
  return 0;
}
