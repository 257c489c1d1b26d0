/*
 * Feeds class_of_wm_class raw zero-separated bytes and expects the second string, or nullopt when
 * it is empty or absent.
 */
#include <gtest/gtest.h>

#include "os/front_app.hpp"

namespace velmorin::test {
namespace {

using os::class_of_wm_class;

using namespace std::string_view_literals;

TEST(WmClass, TheClassAfterTheInstance) {
  struct Row {
    std::string_view raw;
    std::optional<std::string> klass;
  };
  // The sv suffix counts the embedded zeros; built from a plain literal, the first row would end
  // at "mousepad".
  const Row rows[] = {
      {"mousepad\0Mousepad\0"sv, "Mousepad"},
      {"mousepad\0Mousepad"sv, "Mousepad"},  // the last zero left out
      {"\0Chat\0"sv, "Chat"},
      {"mousepad\0\0"sv, std::nullopt},
      {"mousepad"sv, std::nullopt},
      {""sv, std::nullopt},
      {"a\0b\0c\0"sv, "b"},
  };
  for (const auto& r : rows) EXPECT_EQ(class_of_wm_class(r.raw), r.klass) << r.raw;
}

}  // namespace
}  // namespace velmorin::test
