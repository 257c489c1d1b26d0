#include "base/json.hpp"

#include <gtest/gtest.h>

namespace velmorin::json {
namespace {

struct Pair {
  std::string name;
  std::optional<std::int64_t> parent;
  std::uint32_t count;

  static Result<Pair> read_json(const Value& v, std::string_view where) {
    auto o = VTRY(Object::of(v, where));
    return Pair{VTRY(o.required<std::string>("name")),
                VTRY(o.optional<std::int64_t>("parent")),
                VTRY(o.with_default<std::uint32_t>("count", 7))};
  }
};

Result<Pair> read(std::string_view text) {
  auto v = VTRY(parse(text, "pair"));
  return read_as<Pair>(v, "pair");
}

TEST(JsonReader, FieldRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: readable
  };
  const Case cases[] = {
      {R"({"name":"a"})", nullptr},
      {R"({"name":"a","parent":null,"extra":{"x":[1,2]}})", nullptr},
      {R"({"count":3,"name":"a","parent":-5})", nullptr},
      {R"({})", "pair: missing key \"name\""},
      {R"({"name":null})", "pair.name: expected a string"},
      {R"({"name":"a","count":null})", "pair.count: expected an unsigned 32-bit integer"},
      {R"({"name":"a","count":1.5})", "pair.count: expected an unsigned 32-bit integer"},
      {R"({"name":"a","count":1.0})", "pair.count: expected an unsigned 32-bit integer"},
      {R"({"name":"a","count":-1})", "pair.count: expected an unsigned 32-bit integer"},
      {R"({"name":"a","count":4294967296})", "pair.count: expected an unsigned 32-bit integer"},
      {R"({"name":"a","parent":"12"})", "pair.parent: expected a signed 64-bit integer"},
      {R"({"name":"a","parent":9223372036854775808})",
       "pair.parent: expected a signed 64-bit integer"},
      // A repeated key counts only where the record reads it.
      {R"({"name":"a","name":"b"})", "pair: key \"name\" given twice"},
      {R"({"parent":1,"name":"a","parent":null})", "pair: key \"parent\" given twice"},
      {R"({"name":"a","count":2,"count":2})", "pair: key \"count\" given twice"},
      {R"({"name":"a","x":{"k":1,"k":2}})", nullptr},
      {R"({"x":1,"name":"a","x":[{"k":1,"k":2}]})", nullptr},
      {R"({"name":"a","x":[{"k":1,"k":2},{"name":1,"name":2}]})", nullptr},
      {R"([])", "pair: expected an object"},
      {R"({"name":"a"} x)", "pair: not valid JSON (at byte 14)"},
      {"{\"name\":\"\xff\"}", "pair: not valid JSON (at byte 10)"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().chain(), c.error) << c.text;
    } else {
      EXPECT_TRUE(r) << c.text << ": " << r.error().chain();
    }
  }
  auto r = read(R"({"count":3,"name":"a","parent":-5})");
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->parent, -5);
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(read(R"({"name":"a"})")->count, 7u);
}

TEST(JsonReader, ErrorsNeverCarryTheValue) {
  auto r = read(R"({"name":"secret-token-value","name":"x"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().find("secret-token-value"), std::string::npos);
  auto bad = read(R"({"name":["secret-token-value"]})");
  EXPECT_EQ(bad.error().chain().find("secret-token-value"), std::string::npos);
  auto broken = read(R"({"name":"secret-token-value)");
  EXPECT_EQ(broken.error().chain().find("secret-token-value"), std::string::npos);
}

TEST(JsonWriter, CompactSortedAndDeclarationOrder) {
  Value v;
  v["zeta"] = 1;
  v["alpha"] = "é";
  v["mid"] = Value::array();
  EXPECT_EQ(compact(v), R"({"alpha":"é","mid":[],"zeta":1})");

  Ordered o;
  o["zeta"] = 1;
  o["alpha"] = nullptr;
  o["list"] = Ordered::array();
  EXPECT_EQ(compact(o), R"({"zeta":1,"alpha":null,"list":[]})");
  EXPECT_EQ(pretty(o), "{\n  \"zeta\": 1,\n  \"alpha\": null,\n  \"list\": []\n}");
}

}  // namespace
}  // namespace velmorin::json
