/*
 * Decodes an Engine container listing into a vector of JSON objects, and counts the elements of a
 * JSON array with a SAX pass that keeps no values. The counter's depth is 0 outside the top value
 * and 1 inside the top array, and each value or container that starts at depth 1 counts once. A
 * handler returning false makes the SAX parse fail, which the counting function reports as
 * nothing.
 */
#include "docker/container_list.h"

#include <string>

#include "core/json.h"

namespace tarvek {
namespace {

using Json = nlohmann::json;

// Counts the top-level elements of an array without building anything.
class ArrayElementCounter : public nlohmann::json_sax<Json> {
 public:
  int64_t count = 0;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    // At depth 0 an object would be the whole body; false ends the parse as a failure.
    if (depth_ == 0) return false;  // an object, not an array
    return open();
  }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar() {
    if (depth_ == 0) return false;  // a lone value, not an array
    if (depth_ == 1) ++count;
    return true;
  }
  bool open() {
    // A container opened at depth 1 is one element: [1,[2,3],{}] counts 1, then 2 for the inner
    // array, then 3 for the object, while the 2 and 3 inside sit at depth 2 and are not counted.
    if (depth_ == 1) ++count;
    ++depth_;
    return true;
  }

  size_t depth_ = 0;
};

}  // namespace

std::optional<ContainerList> decodeContainerList(std::string_view body) {
  auto parsed = parseJsonLimited<Json>(body, /*strict=*/true, /*numbersAsDoubles=*/true);
  if (!parsed) return std::nullopt;
  Json& root = *parsed;
  if (!root.is_array()) return std::nullopt;
  ContainerList list;
  list.reserve(root.size());
  for (auto& element : root) {
    if (!element.is_object()) return std::nullopt;
    // Each object is moved out of the parsed tree; root is not read again.
    list.push_back(std::move(element));
  }
  return list;
}

std::optional<int64_t> countJsonArrayElements(std::string_view body) {
  ArrayElementCounter counter;
  try {
    // Strict parsing makes text after the array an error rather than ignoring it.
    if (!Json::sax_parse(body.begin(), body.end(), &counter, Json::input_format_t::json, /*strict=*/true)) {
      return std::nullopt;
    }
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return counter.count;
}

}  // namespace tarvek
