/*
 * Checks how the component manifest becomes a version, a URL, a checksum and a size. A table feeds
 * JSON text straight to parse_manifest and compares either the four values or a part of the error.
 * A second test goes through read_manifest, which first has to choose between two places and read
 * the file. Parsing keeps odd versions as they are, so the rule for versions usable as folder
 * names is tested on its own.
 */
#include <gtest/gtest.h>

#include "sidecar_test_util.hpp"

namespace qv::test {
namespace {

// Rows are filled by position. When error is set, the four expected values are not looked at.
struct ManifestCase {
  const char* label;
  const char* text;
  const char* version;
  const char* url;
  const char* sha256;
  // Zero is also the result when the manifest gives no size.
  std::uint64_t size;
  const char* error;  // a part of the error text, or nullptr when it must resolve
};

// An entry for the platform replaces the top level completely: in "entry taken whole" the outer
// version 9 and size 7 are dropped and come out as empty and 0. Without an entry, a version or a
// URL at the top is enough, but a checksum and size alone are not.
TEST(SidecarManifest, ReadingAndResolvingRules) {
  // Repeated keys are treated in two ways: a platform name given twice takes the later entry,
  // while a repeated field in the manifest or in an entry is an error, even an unlisted one.
  // Unlisted values are skipped but still have to be well formed. Several expected errors stop
  // before the column number, so they fix the wording and at most the line.
  const ManifestCase cases[] = {
      {"only top-level version", R"({"version":"1.2"})", "1.2", "", "", 0, nullptr},
      {"only top-level url", R"({"url":"http://h/a.zip"})", "", "http://h/a.zip", "", 0, nullptr},
      {"entry taken whole", R"({"version":"9","size":7,"platforms":{"linux-x86_64":{"url":"u","sha256":"s"}}})", "", "u",
       "s", 0, nullptr},
      {"all four of the entry", R"({"platforms":{"linux-x86_64":{"version":"2","url":"u","sha256":"S","size":42}}})", "2",
       "u", "S", 42, nullptr},
      {"later platform key wins",
       R"({"platforms":{"linux-x86_64":{"version":"1"},"linux-x86_64":{"version":"2"}}})", "2", "", "", 0, nullptr},
      {"values kept untrimmed", R"({"version":" 1 ","url":" u "})", " 1 ", " u ", "", 0, nullptr},
      {"unlisted keys of any value", R"({"x":{"a":[1,{"b":null}]},"y":null,"z":[],"version":"1",
        "platforms":{"linux-x86_64":{"q":{"w":[true]},"version":"3"}}})", "3", "", "", 0, nullptr},
      {"escapes", R"({"version":"1\u002e0\/x","url":"\ud83d\ude00"})", "1.0/x", "\xF0\x9F\x98\x80", "", 0, nullptr},
      {"largest size", R"({"version":"1","size":18446744073709551615})", "1", "", "", 18446744073709551615ull, nullptr},
      {"no entry, empty top", R"({"sha256":"ab","size":5,"platforms":{"other":{}}})", "", "", "", 0,
       "组件清单里没有当前平台（linux-x86_64）的下载配置。"},
      {"key differs in case", R"({"platforms":{"Linux-X86_64":{"version":"1"}}})", "", "", "", 0,
       "组件清单里没有当前平台（linux-x86_64）的下载配置。"},
      {"empty object", "{}", "", "", "", 0, "组件清单里没有当前平台（linux-x86_64）的下载配置。"},
      {"size null", R"({"version":"1","size":null})", "", "", "", 0,
       "解析组件清单失败：invalid type: null, expected u64 at line 1 column"},
      {"size negative", R"({"version":"1","size":-1})", "", "", "", 0,
       "解析组件清单失败：invalid value: integer `-1`, expected u64 at line 1 column"},
      {"size fractional", R"({"version":"1","size":1.5})", "", "", "", 0,
       "解析组件清单失败：invalid type: floating point `1.5`, expected u64"},
      {"size too large", R"({"version":"1","size":18446744073709551616})", "", "", "", 0, "expected u64"},
      {"url a number", R"({"url":5})", "", "", "", 0, "解析组件清单失败：invalid type: integer `5`, expected a string"},
      {"version null", R"({"version":null})", "", "", "", 0, "invalid type: null, expected a string"},
      {"duplicate key", "{\"version\":\"1\",\n  \"version\":\"2\"}", "", "", "", 0,
       "解析组件清单失败：duplicate field `version` at line 2 column"},
      {"duplicate in entry", R"({"platforms":{"linux-x86_64":{"url":"a","url":"b"}}})", "", "", "", 0,
       "duplicate field `url`"},
      {"duplicate platforms", R"({"platforms":{},"platforms":{}})", "", "", "", 0, "duplicate field `platforms`"},
      {"duplicate unlisted key", R"({"version":"1","x":1,"x":[2]})", "", "", "", 0,
       "解析组件清单失败：duplicate field `x` at line 1 column"},
      {"duplicate unlisted key in entry", R"({"platforms":{"linux-x86_64":{"url":"u","n":null,"n":null}}})", "", "",
       "", 0, "duplicate field `n`"},
      {"trailing text", "{\"version\":\"1\"}\n x", "", "", "", 0, "解析组件清单失败：trailing characters at line 2 column 2"},
      {"not an object", "[1]", "", "", "", 0, "invalid type: sequence, expected struct ManifestFile"},
      {"entry not an object", R"({"platforms":{"linux-x86_64":"1.0"}})", "", "", "", 0,
       "invalid type: string \"1.0\", expected struct PlatformEntry"},
      {"platforms not a map", R"({"platforms":[]})", "", "", "", 0, "invalid type: sequence, expected a map"},
      {"cut short", R"({"version":"1")", "", "", "", 0, "解析组件清单失败：EOF while parsing an object"},
      {"empty text", "", "", "", "", 0, "解析组件清单失败：EOF while parsing a value at line 1 column 0"},
      {"deep unlisted value", nullptr, "", "", "", 0, "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The row without text gets 200 nested arrays under an unlisted key, which shows that the
    // depth limit also holds for values that are skipped.
    std::string text = c.text != nullptr ? c.text : "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
    if (c.error == nullptr) {
      ResolvedManifest m;
      // Stops the test on a throw, so the comparisons below do not run on an unfilled result.
      ASSERT_NO_THROW(m = parse_manifest(text));
      EXPECT_EQ(m.version, c.version);
      EXPECT_EQ(m.url, c.url);
      EXPECT_EQ(m.sha256, c.sha256);
      EXPECT_EQ(m.size, c.size);
    } else {
      std::string err = error_of([&] { parse_manifest(text); });
      // A substring match, since many rows give only part of the message.
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
  }
}

TEST(SidecarManifest, FindsAndReadsTheFile) {
  TempDir t;
  SidecarPlaces places{t.path() / "res", t.path() / "data"};
  // Neither folder exists yet, and that is reported as a missing manifest, not as a read failure.
  EXPECT_EQ(error_of([&] { read_manifest(places); }), "未找到组件清单 kst-manifest.json，无法确定下载地址。");

  // A folder of that name is no candidate; the resources subfolder is the second place.
  fs::create_directories(places.resource_dir / "kst-manifest.json");
  write_manifest(places.resource_dir / "resources", R"({"version":"sub"})");
  EXPECT_EQ(read_manifest(places).version, "sub");

  // The file directly in the resource folder comes first.
  fs::remove(places.resource_dir / "kst-manifest.json");
  // The copy in the resources subfolder is still there, so an answer of "sub" would mean the order
  // is wrong.
  write_manifest(places.resource_dir, R"({"version":"top"})");
  EXPECT_EQ(read_manifest(places).version, "top");

  // A symbolic link to a file counts as the file.
  fs::remove(places.resource_dir / "kst-manifest.json");
  write_file(t.path() / "real.json", R"({"version":"linked"})");
  // The target lies outside the resource folder. If the link were passed over, the remaining
  // subfolder copy would answer "sub".
  fs::create_symlink(t.path() / "real.json", places.resource_dir / "kst-manifest.json");
  EXPECT_EQ(read_manifest(places).version, "linked");

  // Bytes that are not UTF-8 fail at reading, before parsing.
  fs::remove(places.resource_dir / "kst-manifest.json");
  // The byte 0xFF cannot occur in UTF-8. The expected message starts with the reading error, not
  // the parsing one used in the table.
  write_manifest(places.resource_dir, "{\"version\":\"\xff\"}");
  EXPECT_EQ(error_of([&] { read_manifest(places); }), "读取组件清单失败：stream did not contain valid UTF-8");
}

// Adding a linux-x86_64 entry, or a top-level version or URL, to the shipped manifest makes this
// test fail, and it then has to change with it.
TEST(SidecarManifest, ShippedManifestHasNoEntryForThisPlatform) {
  std::string text = read_file(QV_SHIPPED_MANIFEST);
  EXPECT_EQ(error_of([&] { parse_manifest(text); }), "组件清单里没有当前平台（linux-x86_64）的下载配置。");
}

TEST(SidecarManifest, PlainVersions) {
  // Letters, digits, dots, underscores, hyphens and plus signs are accepted.
  for (const char* ok : {"1.0.3", "v2_beta-1+build.5", "A"}) EXPECT_TRUE(is_plain_version(ok)) << ok;
  // A version becomes a folder name under the data folder, so separators and a leading dot are
  // refused: "../x" would lead out of it. Blanks, line breaks and non-ASCII letters are refused
  // too, and nothing is trimmed first.
  for (const char* bad : {"", ".", "..", ".hidden", "../x", "a/b", "a\\b", " 1.0", "1.0 ", "1 0", "版本", "a\nb"}) {
    EXPECT_FALSE(is_plain_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::test
