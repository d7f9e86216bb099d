/*
 * Pins down the exact text the encoders produce and the rules for reading JSON back: what is
 * escaped, the order of fields, where parsing stops, and how keys and types are matched. Most
 * cases compare whole output strings, so a change of a single byte in the format fails them.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/json.h"

namespace base::json {
namespace {

TEST(Json, EscapesHtmlControlsSeparatorsAndBadUtf8) {
  struct Case {
    std::string in, want;
  };
  // The byte 0x7f is not below 0x20, so it comes out raw while 0x01 and 0x1f are escaped.
  Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"\b\f", R"("\b\f")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"你好/\\", R"("你好/\\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteString(c.in), c.want);
}

TEST(Json, FieldOrderAsGivenAndMapsSorted) {
  Object o;
  // zeta goes in before alpha to show that a plain object keeps insertion order; only the map
  // passed through sortedObject is sorted.
  o["zeta"] = 1;
  o["alpha"] = "a";
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"c", 3}};
  o["map"] = sortedObject(m);
  o["list"] = Array{1.5, nullptr, true};
  o["empty"] = Object{};
  EXPECT_EQ(encode(o), R"({"zeta":1,"alpha":"a","map":{"a":1,"b":2,"c":3},"list":[1.5,null,true],"empty":{}})");
}

TEST(Json, IndentedOneElementPerLine) {
  Object o;
  o["Relay"] = "http://127.0.0.1:8787";
  o["Token"] = "t";
  o["Tags"] = Array{"x"};
  o["None"] = Array{};
  EXPECT_EQ(encodeIndent(o, " "),
            "{\n \"Relay\": \"http://127.0.0.1:8787\",\n \"Token\": \"t\",\n \"Tags\": [\n  \"x\"\n ],\n \"None\": []\n}");
}

TEST(Json, ParseTakesFirstValueAndKeepsBadUtf8) {
  auto v = parse(R"({"a":1} trailing {"b":2})");
  // Stops the test on an error, so that *v below is read only when it holds a value.
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(encode(*v), R"({"a":1})");
  auto bad = parse("{\"s\":\"\xff\"}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->at("s").as_string(), "\xff");
  EXPECT_FALSE(parse(""));
  EXPECT_FALSE(parse("{\"a\":"));
  EXPECT_FALSE(parse("nope"));
}

TEST(Json, ValidIsOneWholeValue) {
  for (std::string_view ok : {"{}", " {\"a\":[1,2]}\n", "3", "\"s\""}) EXPECT_TRUE(valid(ok)) << ok;
  // The text with junk after the object is refused here, although parse would accept its first
  // value.
  for (std::string_view bad : {"", " ", "{\"a\":1} junk", "{} {}", "{\"a\":", "nope"}) EXPECT_FALSE(valid(bad)) << bad;
}

TEST(Json, TypedReadsIgnoreCaseAndLastKeyWins) {
  auto v = parse(R"({"name":"x","NAME":"y","Count":3,"big":1e30,"neg":-1,"flag":true,"nil":null,"list":["a","b"]})");
  ASSERT_TRUE(v);
  const Object& o = v->as_object();
  EXPECT_EQ(*getString(o, "Name"), "y");
  EXPECT_EQ(*getInt(o, "count"), 3);
  // 1e30 is held as a double above 2^64, so it takes the saturating branch of asUint, whereas -1
  // is an error.
  EXPECT_EQ(*getUint(o, "big"), UINT64_MAX);  // saturates
  EXPECT_FALSE(getUint(o, "neg"));
  EXPECT_TRUE(*getBool(o, "FLAG"));
  EXPECT_EQ(*getString(o, "nil", "dflt"), "dflt");
  EXPECT_EQ(*getString(o, "missing"), "");
  EXPECT_EQ(getStrings(o, "list")->size(), 2u);
  auto wrong = getString(o, "count");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("count"), std::string::npos);
  EXPECT_FALSE(getInt(o, "name"));
}

}  // namespace
TEST(JsonBytes, HtmlCharactersStayAndEveryEscapeIsKept) {
  Object o;
  // The value ends in a literal backslash followed by u003c. Encoding doubles that backslash, and
  // jsonBytes must leave it alone while restoring the real < and >.
  o.emplace("t", String("<a href=\"x\">&</a>\\u003c"));
  EXPECT_EQ(jsonBytes(o), R"({"t":"<a href=\"x\">&</a>\\u003c"})");
}

}  // namespace base::json

namespace base::json {
namespace {

TEST(Json, KeyFoldingBeyondASCII) {
  auto v = parse(R"({"ſtate":"long s","K":"kelvin"})");
  ASSERT_TRUE(v);
  // ſ takes two bytes in UTF-8, so the stored key has six bytes against five in STATE; a check on
  // length alone would miss the match.
  EXPECT_EQ(*getString(v->as_object(), "STATE"), "long s");
  EXPECT_EQ(*getString(v->as_object(), "k"), "kelvin");
  EXPECT_EQ(*getString(v->as_object(), "stat"), "");
}

}  // namespace
}  // namespace base::json
