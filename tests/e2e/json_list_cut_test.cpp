// Long lists of an answer cut while it streams: the result, whatever the pieces, and broken text
// that stays broken.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "json_list_cut.hpp"

namespace qv {
namespace {

std::string cut_whole(const std::string& text, const std::vector<ListCut>& cuts) {
  JsonListCutter cutter(cuts);
  std::string out;
  cutter.feed(text, out);
  return out;
}

std::string cut_bytewise(const std::string& text, const std::vector<ListCut>& cuts) {
  JsonListCutter cutter(cuts);
  std::string out;
  for (char c : text) cutter.feed(std::string_view(&c, 1), out);
  return out;
}

std::string cut_split(const std::string& text, const std::vector<ListCut>& cuts, std::size_t at) {
  JsonListCutter cutter(cuts);
  std::string out;
  cutter.feed(std::string_view(text).substr(0, at), out);
  cutter.feed(std::string_view(text).substr(at), out);
  return out;
}

// The same text, however it arrives: whole, a byte at a time, or in two pieces split anywhere.
void expect_cut(const std::string& text, const std::vector<ListCut>& cuts, const std::string& want) {
  EXPECT_EQ(cut_whole(text, cuts), want) << text;
  EXPECT_EQ(cut_bytewise(text, cuts), want) << text;
  for (std::size_t at = 0; at <= text.size(); ++at) ASSERT_EQ(cut_split(text, cuts, at), want) << text << " split at " << at;
}

const std::vector<ListCut> kItems = {{{"data", "items"}, 2}};

TEST(JsonListCut, KeepsTheHeadOfTheNamedListsAndNothingElse) {
  struct Case {
    std::string text;
    std::vector<ListCut> cuts;
    std::string want;
  };
  const std::vector<Case> cases = {
      // the named list, its entries of any kind, the rest untouched
      {R"({"code":0,"data":{"items":[1,2,3,4],"total":4}})", kItems, R"({"code":0,"data":{"items":[1,2],"total":4}})"},
      {R"({"data":{"items":[{"a":[1,2,3]}, "x,]" , [[]],{"b":"}"}]}})", kItems, R"({"data":{"items":[{"a":[1,2,3]}, "x,]" ]}})"},
      {R"({"data":{"items":[true,false,null,-0.5e+3,"\"\\\u00e9"]}})", kItems, R"({"data":{"items":[true,false]}})"},
      // no more entries than the cut, or an empty list
      {R"({"data":{"items":[1,2]}})", kItems, R"({"data":{"items":[1,2]}})"},
      {R"({"data":{"items":[ ]}})", kItems, R"({"data":{"items":[ ]}})"},
      // a cut of none, a cut of the root list
      {R"({"rows":[1,2,3],"x":[1,2,3]})", {{{"rows"}, 0}}, R"({"rows":[],"x":[1,2,3]})"},
      {R"([1, 2, 3])", {{{}, 1}}, R"([1])"},
      {R"( [[1,2],[3]] )", {{{}, 1}}, R"( [[1,2]] )"},
      // several lists in one answer; the same key elsewhere is not the path
      {R"({"assets":{"a":[1,2,3],"b":[4,5,6]},"voices":[7,8,9],"x":{"voices":[1,2,3]}})",
       {{{"assets", "a"}, 1}, {{"assets", "b"}, 2}, {{"voices"}, 1}},
       R"({"assets":{"a":[1],"b":[4,5]},"voices":[7],"x":{"voices":[1,2,3]}})"},
      // a list inside a list is not reached by a path of keys, even where the same key was just
      // read one level down elsewhere; a named list's own lists are entries, left whole
      {R"({"data":[{"items":[1,2,3]}]})", kItems, R"({"data":[{"items":[1,2,3]}]})"},
      {R"({"x":{"items":1},"data":[[1,2,3]]})", kItems, R"({"x":{"items":1},"data":[[1,2,3]]})"},
      {R"({"data":{"items":0},"rows":[[1,2,3],[4,5,6]]})", {{{"rows", "items"}, 1}, {{"data"}, 0}},
       R"({"data":{"items":0},"rows":[[1,2,3],[4,5,6]]})"},
      {R"({"data":{"items":[[1,2,3],[4,5,6],[7]]}})", kItems, R"({"data":{"items":[[1,2,3],[4,5,6]]}})"},
      // the path leads to something else than a list
      {R"({"data":{"items":{"0":1,"1":2,"2":3}}})", kItems, R"({"data":{"items":{"0":1,"1":2,"2":3}}})"},
      {R"({"data":{"items":"[1,2,3]"}})", kItems, R"({"data":{"items":"[1,2,3]"}})"},
      // a key written with escapes is not compared (it is passed through)
      {R"({"data":{"\u0069tems":[1,2,3]}})", kItems, R"({"data":{"\u0069tems":[1,2,3]}})"},
      // text in another script passes byte for byte
      {"{\"data\":{\"items\":[\"专题1\",\"专题2\",\"专题3\"]}}", kItems, "{\"data\":{\"items\":[\"专题1\",\"专题2\"]}}"},
  };
  for (const Case& c : cases) expect_cut(c.text, c.cuts, c.want);
}

TEST(JsonListCut, BrokenTextStaysBroken) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string mark(1, '\x01');
  const std::vector<Case> cases = {
      // a fault before anything was dropped: the text passes unchanged
      {R"({"data":{"items":[1,,2,3]}})", R"({"data":{"items":[1,,2,3]}})"},
      {R"({"data" {"items":[1,2,3]}})", R"({"data" {"items":[1,2,3]}})"},
      {"{\"data\":{\"items\":[\"a\tb\",2,3]}}", "{\"data\":{\"items\":[\"a\tb\",2,3]}}"},
      // a fault among the dropped entries: the mark, then the rest as it came
      {R"({"data":{"items":[1,2,3 4]}})", R"({"data":{"items":[1,2)" + mark + R"(4]}})"},
      {R"({"data":{"items":[1,2,3,]}})", R"({"data":{"items":[1,2)" + mark + R"(]}})"},
      {R"({"data":{"items":[1,2,{"a":1]]}})", R"({"data":{"items":[1,2)" + mark + R"(]]}})"},
      {R"({"data":{"items":[1,2,01]}})", R"({"data":{"items":[1,2)" + mark + R"(1]}})"},
      {R"({"data":{"items":[1,2,"\x"]}})", R"({"data":{"items":[1,2)" + mark + R"(x"]}})"},
      // a fault after the list was cut
      {R"({"data":{"items":[1,2,3]}} x)", R"({"data":{"items":[1,2]}} )" + mark + "x"},
      {R"({"data":{"items":[1,2,3]},})", R"({"data":{"items":[1,2]},)" + mark + "}"},
      // text that ends early stays unfinished
      {R"({"data":{"items":[1,2,3,4)", R"({"data":{"items":[1,2)"},
      {R"({"data":{"items":[1,2,3]})", R"({"data":{"items":[1,2]})"},
  };
  for (const Case& c : cases) {
    expect_cut(c.text, kItems, c.want);
    const std::string got = cut_whole(c.text, kItems);
    EXPECT_FALSE(Json::accept(got)) << c.text << " became " << got;
  }
}

// Random answers and random damage: a readable answer comes out as the same answer with its list
// cut, and an unreadable one never comes out readable.
TEST(JsonListCut, AgreesWithAParserOnRandomAnswers) {
  std::mt19937 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::function<Json(int)> value = [&](int depth) -> Json {
    switch (depth > 3 ? pick(4) : pick(7)) {
      case 0: return pick(2) == 0;
      case 1: return pick(3) == 0 ? Json(nullptr) : Json(pick(2000) - 1000);
      case 2: return pick(1000) / 7.0;
      case 3: return std::string("t\"\\/\n,]}") .substr(0, static_cast<std::size_t>(pick(8))) + "专";
      case 4: case 5: {
        Json a = Json::array();
        for (int i = pick(6); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        const char* keys[] = {"data", "items", "rows", "x"};
        for (int i = pick(4); i > 0; --i) o[keys[pick(4)]] = value(depth + 1);
        return o;
      }
    }
  };
  const std::vector<ListCut> cuts = {{{"data", "items"}, 1}, {{"rows"}, 2}};
  auto cut_dom = [&](Json j) {
    for (const ListCut& c : cuts) {
      Json* at = &j;
      for (const std::string& k : c.path) {
        if (!at->is_object() || !at->contains(k)) { at = nullptr; break; }
        at = &(*at)[k];
      }
      if (at != nullptr && at->is_array() && at->size() > c.max) at->erase(at->begin() + static_cast<long>(c.max), at->end());
    }
    return j;
  };
  int shortened = 0, damaged = 0;
  for (int round = 0; round < 3000; ++round) {
    Json answer = Json::object();
    answer["rows"] = value(1);
    answer["data"] = Json::object({{"items", value(1)}, {"x", value(2)}});
    if (pick(2) == 0) answer["data"]["items"] = Json::array({value(2), value(2), value(2)});
    std::string text = answer.dump(pick(2) == 0 ? -1 : 1);
    std::string got = cut_split(text, cuts, static_cast<std::size_t>(pick(static_cast<int>(text.size()) + 1)));
    const Json want = cut_dom(answer);
    ASSERT_EQ(Json::parse(got), want) << text;
    if (want != answer) ++shortened;
    // damage: a byte replaced, dropped or doubled (ASCII only: the parser also checks UTF-8; no
    // exponent made up either: the parser refuses numbers out of range that are still JSON)
    const char noise[] = "[]{},:\" 0a-.\\";
    std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(text.size())));
    while (static_cast<unsigned char>(text[at]) >= 0x80) at = (at + 1) % text.size();
    switch (pick(3)) {
      case 0: text[at] = noise[pick(static_cast<int>(sizeof noise) - 1)]; break;
      case 1: text.erase(at, 1); break;
      default: text.insert(at, 1, text[at]); break;
    }
    if (Json::accept(text)) continue;
    ++damaged;
    got = cut_split(text, cuts, static_cast<std::size_t>(pick(static_cast<int>(text.size()) + 1)));
    ASSERT_FALSE(Json::accept(got)) << "broken: " << text << "\nbecame: " << got;
  }
  // Both kinds of round came up often enough to mean something: answers whose lists were cut,
  // and damaged ones.
  EXPECT_GT(shortened, 500);
  EXPECT_GT(damaged, 1000);
}

TEST(JsonListCut, DeepNestingIsAFaultNotACrash) {
  std::string text = R"({"data":{"items":[1,2,)" + std::string(200'000, '[');
  const std::string head = R"({"data":{"items":[1,2)";
  std::string got = cut_whole(text, kItems);
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_EQ(got[head.size()], '\x01');
  EXPECT_FALSE(Json::accept(got));
}

}  // namespace
}  // namespace qv
