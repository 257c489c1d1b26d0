/*
 * Checks the JSON layer in both directions: parsing with its depth, surrogate and repeated-key
 * rules, reading fields into a record, and writing. Text goes through parse to a Value, and
 * read_as hands that to the record's read_json, where an Object checks the fields; the first
 * failure ends the read and comes back as a path with a reason. The strict mode refuses bad input,
 * while the marked mode keeps the document and puts a mark where the bad value stood.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace velmorin::json {
namespace {

struct Pair {
  std::string name;
  std::optional<std::int64_t> parent;
  std::uint32_t count;

  // The fields are read in the order written, as braced initializers are evaluated left to right,
  // so a bad name is reported before a bad parent or count.
  static Result<Pair> read_json(const Value& v, std::string_view where) {
    auto o = VTRY(Object::of(v, where));
    return Pair{VTRY(o.required<std::string>("name")),
                VTRY(o.optional<std::int64_t>("parent")),
                VTRY(o.with_default<std::uint32_t>("count", 7))};
  }
};

// Both steps get the same label, so syntax errors and field errors alike begin with "pair".
Result<Pair> read(std::string_view text) {
  auto v = VTRY(parse(text, "pair"));
  return read_as<Pair>(v, "pair");
}

TEST(JsonReader, FieldRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: readable
  };
  // Null counts as absent for parent but is an error for count, whose default of 7 serves only a
  // missing key. Integers must be written as such, so 1.0 is refused; 4294967296 and
  // 9223372036854775808 are each one past the largest value of their type. Byte positions count
  // from 1: the stray x after the closing brace is byte 14.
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

// Even levels are arrays and odd ones objects, so nested(3) is [{"a":[1]}]. With zero levels only
// `inner` is left. It loops instead of recursing, so a million levels are no strain here.
std::string nested(std::size_t levels, std::string_view inner = "1") {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += i % 2 ? R"({"a":)" : "[";
  out += inner;
  for (std::size_t i = levels; i-- > 0;) out += i % 2 ? "}" : "]";
  return out;
}

// Outside text is refused past the depth bound, and a lone surrogate with it; a page's message
// keeps both as marks where they stand, so that what a reader does not look at stays harmless.
TEST(JsonReader, DepthBoundAndLoneSurrogates) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: readable
  };
  // A lone high surrogate is noticed at the character after its escape, where the low half should
  // begin (byte 10), a lone low one at the last digit of its own escape (byte 8).
  const Case strict[] = {
      {nested(kMaxDepth), nullptr},
      {nested(kMaxDepth + 1), "doc: nested deeper than 256 levels"},
      {nested(1'000'000), "doc: nested deeper than 256 levels"},
      // Brackets inside strings do not nest.
      {"[\"" + std::string(100'000, '[') + "\\\"\"]", nullptr},
      {R"(["a\ud83d\ude00b"])", nullptr},
      {R"(["a\ud800b"])", "doc: not valid JSON (at byte 10)"},
      {R"(["\udc00"])", "doc: not valid JSON (at byte 8)"},
  };
  for (const auto& c : strict) {
    auto r = parse(c.text, "doc");
    if (c.error) {
      ASSERT_FALSE(r) << c.text.substr(0, 40);
      EXPECT_EQ(r.error().chain(), c.error);
    } else {
      EXPECT_TRUE(r) << c.text.substr(0, 40) << ": " << r.error().chain();
    }
  }

  auto marked = [](std::string_view text) {
    return parse(text, "doc", Repeated::marked, Unreadable::marked);
  };
  const std::string lone = "the text holds a lone UTF-16 surrogate";
  const std::string deep = "nested deeper than 256 levels";
  // Marks land on the values they stand for, however many strings a cut container held.
  auto v = marked(R"({"a\ud800":"x\ud800y","b":)" + nested(301, R"("\udc00","in")") +
                  R"(,"c":["ok","\udbff\udfff",")" + "\\ud800\\ud800" + R"("],"d":"\ufffd","b2":)" +
                  nested(kMaxDepth - 1) + "}");
  ASSERT_TRUE(v) << v.error().chain();
  // Gives an empty string for a value without a mark.
  auto reason = [](const Value& x) { return std::string(mark_reason(x).value_or("")); };
  const Value& doc = *v;
  EXPECT_EQ(reason(doc.at("a\xef\xbf\xbd")), lone);
  EXPECT_EQ(reason(doc["b"]), "");
  // "b" itself is level 2, so 255 steps down lead to level 257, the first one past the bound. The
  // steps alternate between index 0 and key "a", as nested() builds them.
  const Value* in = &doc["b"];
  // The document's own object is the first level.
  for (std::size_t i = 0; i + 1 < kMaxDepth; ++i) in = i % 2 ? &(*in)["a"] : &(*in)[0];
  EXPECT_EQ(reason(*in), deep);
  EXPECT_EQ(doc["c"][0], "ok");
  EXPECT_EQ(doc["c"][1], "\xf4\x8f\xbf\xbf");
  EXPECT_EQ(reason(doc["c"][2]), lone);
  // A replacement character that the text really contains stays an ordinary string and is not
  // taken for a mark.
  EXPECT_EQ(doc["d"], "\xef\xbf\xbd");
  EXPECT_EQ(reason(doc["b2"]), "");
  // The parsed document is a temporary that lives until the end of this expression; reason()
  // returns its own string.
  EXPECT_EQ(reason(*marked(R"({"k":1,"k":2})")->find("k")), "the key is given twice");

  // A million levels, as one page posted them, read in bounded depth.
  auto huge = marked(R"({"id":1,"args":)" + nested(1'000'000) + "}");
  ASSERT_TRUE(huge);
  EXPECT_EQ((*huge)["id"], 1);
  // Marking makes no invalid text valid.
  for (std::string bad : {nested(300).substr(0, 400), "{" + nested(300) + ":1}",
                          nested(300) + "]", std::string(R"(["\ud800)")}) {
    EXPECT_FALSE(marked(bad)) << bad.substr(0, 40);
  }
}

// Covers three sources of errors: a repeated key, a wrong type and broken syntax. They may name
// the key, the path or the byte, but not the content, since these messages can end up in a log.
TEST(JsonReader, ErrorsNeverCarryTheValue) {
  auto r = read(R"({"name":"secret-token-value","name":"x"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().find("secret-token-value"), std::string::npos);
  auto bad = read(R"({"name":["secret-token-value"]})");
  EXPECT_EQ(bad.error().chain().find("secret-token-value"), std::string::npos);
  auto broken = read(R"({"name":"secret-token-value)");
  EXPECT_EQ(broken.error().chain().find("secret-token-value"), std::string::npos);
}

// A Value writes its keys sorted, an Ordered in the order they were first assigned. Text beyond
// ASCII is written as it is, not as escapes, and an empty array stays on one line even in
// pretty().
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
