/*
 * Tests decoding of the container engine's listing. decodeContainerList accepts only a single JSON
 * array whose elements are all objects, with surrounding whitespace allowed, and returns nothing
 * for anything else. Nesting is capped at kMaxContainerListDepth. countJsonArrayElements counts
 * the elements of a top-level array and gives nothing when the body is not one whole array.
 */
#include "docker/container_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvek {
namespace {

// Builds depth nested empty arrays. For example, nested(2) is "[[]]".
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ContainerListDecoding, EngineListing) {
  auto list = decodeContainerList(
      R"json([{"Id":"4f1c","Names":["/web","/alias"],"State":"running","Status":"Up 2 hours (healthy)",)json"
      R"json("Created":1797363806,"Labels":{"tarvek.monitor":"false"},"Ports":[],"Mounts":null},)json"
      "{\"Id\":\"9a0b\",\"Names\":[\"/db\"],\"State\":\"exited\"}]\n");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  const auto& web = (*list)[0];
  EXPECT_EQ(web["Id"], "4f1c");
  EXPECT_EQ(web["Names"][0], "/web");
  EXPECT_EQ(web["Status"], "Up 2 hours (healthy)");
  EXPECT_EQ(web["Labels"]["tarvek.monitor"], "false");
  EXPECT_TRUE(web["Mounts"].is_null());
  // Numbers are held as doubles, like every generically decoded value.
  EXPECT_TRUE(web["Created"].is_number_float());
  EXPECT_EQ(web["Created"].get<double>(), 1797363806.0);
  EXPECT_EQ((*list)[1]["State"], "exited");
}

TEST(ContainerListDecoding, EmptyArrayIsAnEmptyList) {
  // Whitespace before and after the array, and inside it, is accepted.
  for (const char* body : {"[]", "[]\n", " \r\n\t[ ] "}) {
    auto list = decodeContainerList(body);
    ASSERT_TRUE(list.has_value()) << body;
    EXPECT_TRUE(list->empty()) << body;
  }
}

// The last body nests kMaxContainerListDepth arrays inside the outer array and object, for a total
// depth two over the limit. An invalid UTF-8 byte, trailing text or a second value also makes the
// list absent.
TEST(ContainerListDecoding, AnythingButAnArrayOfObjectsIsAbsent) {
  const std::string bodies[] = {
      "",
      "null",
      "{}",
      R"({"message":"Cannot connect to the Docker daemon"})",
      "[1]",
      R"(["web"])",
      "[true]",
      "[[]]",
      "[null]",
      R"([{"Id":"a"},3])",
      "[{}] trailing",
      "[][]",
      R"([{"Id":"a")",
      "[{\"Id\":\"\xFF\"}]",
      "<html>502 Bad Gateway</html>",
      "[{\"a\":" + nested(kMaxContainerListDepth) + "}]",
  };
  for (const auto& body : bodies) {
    EXPECT_FALSE(decodeContainerList(body).has_value()) << body;
  }
}

TEST(ContainerListDecoding, NestingUpToTheLimitIsKept) {
  // kMaxContainerListDepth - 2 inner arrays plus the outer array and object come exactly to the
  // limit, which is still accepted.
  auto list = decodeContainerList("[{\"a\":" + nested(kMaxContainerListDepth - 2) + "}]");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 1u);
}

// Only top-level elements count. 100000 nested arrays are a single element, and a missing bracket,
// a second value or any non-array body gives nothing.
TEST(ArrayElementCount, CountsTopLevelElementsOnly) {
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"[]", 0},
      {"[]\n", 0},
      {R"([{"Id":"a"},{"Id":"b"},{"Id":"c"}])", 3},
      {R"([1,"a",true,null,{},[]])", 6},
      {R"([[1,2,3],{"a":[4,5]},[[[]]]])", 3},
      {nested(100000), 1},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {R"({"message":"page not found"})", std::nullopt},
      {"7", std::nullopt},
      {R"("[]")", std::nullopt},
      {"[1,", std::nullopt},
      {"[1] [2]", std::nullopt},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(countJsonArrayElements(body), want) << body.substr(0, 60);
  }
}

}  // namespace
}  // namespace tarvek
