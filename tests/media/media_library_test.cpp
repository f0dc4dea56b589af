/*
 * Runs the media commands through `call` with JSON arguments and checks the JSON answer or the
 * exact error text, then looks at the disk to see what was really created, kept or removed. Tests
 * that touch the disk build their files in a `TempDir` of their own, so they share no state.
 * `ok_call` and `err_call` check the outcome and hand the value on, while `names_of` and
 * `listing_order` turn listings into name lists whose order can be compared. The rules for
 * ordering and cleaning names are also tested directly, without a command. A last table covers the
 * texts for missing or wrongly typed arguments.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/natural_order.hpp"
#include "base/text.hpp"
#include "base/unique_name.hpp"
#include "media_test_util.hpp"
#include "argument_errors.hpp"
#include "test_app.hpp"

namespace qv {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Sets access and modification time to whole seconds, so two files given the same value tie
// exactly. Call it after the last write to the file, since writing moves the modification time
// again. A negative value lies before 1970. With AT_SYMLINK_NOFOLLOW a link's own time changes,
// not its target's. ASSERT_EQ needs the void return type and leaves only this helper, not the
// calling test.
void set_mtime(const fs::path& p, long long seconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Keeps the order of the listing, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> names_of(const Json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing) out.push_back(e["name"].get<std::string>());
  return out;
}

// The order in which the folder listing returns these names.
std::vector<std::string> listing_order(const fs::path& dir, const std::vector<std::string>& among) {
  // readdir promises no particular order, so tests with tied entries ask the folder for its order
  // here instead of fixing one. Call it once the files exist, as adding entries may change the
  // order.
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    if (std::find(among.begin(), among.end(), e->d_name) != among.end()) out.push_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

// Uses EXPECT rather than ASSERT because ASSERT cannot return from a function that yields a value.
// After a failure the test therefore goes on with the answer it got.
Answer ok_call(const std::string& cmd, Json args) {
  Answer a = call(cmd, std::move(args));
  EXPECT_TRUE(a.ok) << cmd << ": " << a.value.dump();
  return a;
}

// A string answer comes back without JSON quotes, so it compares directly with the expected text.
// Other answers come back as dumped JSON, which keeps an unexpected success readable in the
// failure message.
std::string err_call(const std::string& cmd, Json args) {
  Answer a = call(cmd, std::move(args));
  EXPECT_FALSE(a.ok) << cmd << " answered " << a.value.dump();
  return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

TEST(MediaLibrary, KindAndRootErrors) {
  TempDir tmp;
  write_file(tmp / "plain", "x");
  struct Case {
    const char* cmd;
    Json args;
    std::string expected;
  };
  // Kinds match exactly: the plural, a capital letter or a leading blank makes them unknown. The
  // root counts as unset if it holds only white space, including the ideographic space U+3000. The
  // kind is checked before the root, as the case with an empty root and kind `nope` shows by
  // reporting the kind.
  const Case cases[] = {
      {"list_media", {{"root", tmp.str()}, {"kind", "voices"}}, "未知附件类型：voices"},
      {"list_media", {{"root", tmp.str()}, {"kind", "Voice"}}, "未知附件类型：Voice"},
      {"list_media", {{"root", tmp.str()}, {"kind", " voice"}}, "未知附件类型： voice"},
      {"list_media", {{"root", "   "}, {"kind", "voice"}}, "附件根目录未设置"},
      {"list_media", {{"root", "\u3000\t"}, {"kind", "voice"}}, "附件根目录未设置"},
      {"list_media", {{"root", ""}, {"kind", "nope"}}, "未知附件类型：nope"},
      {"ensure_media_dirs", {{"root", " "}}, "附件根目录未设置"},
      {"ensure_media_dirs", {{"root", (tmp / "plain").string()}}, "创建目录失败：Not a directory (os error 20)"},
      {"save_media_bytes", {{"root", ""}, {"kind", "output"}, {"filename", "a"}, {"data", Json::array()}}, "附件根目录未设置"},
      {"import_media_file", {{"root", tmp.str()}, {"kind", "x"}, {"srcPath", "/nope"}, {"filename", ""}}, "未知附件类型：x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(err_call(c.cmd, c.args), c.expected);
  }
  // Nothing was created below the regular file, nor anywhere for the failing calls.
  EXPECT_TRUE(fs::is_regular_file(tmp / "plain"));
  // The calls with a usable root had an unknown kind, so these checks show that a kind is rejected
  // before a folder is made for it.
  EXPECT_FALSE(fs::exists(tmp / "voices"));
  EXPECT_FALSE(fs::exists(tmp / "source-videos"));
}

TEST(MediaLibrary, RootIsUsedUntrimmedAndKindFoldersAreCreated) {
  TempDir tmp;
  // Blanks on both sides: trimming serves only to detect an unset root, and the folder must keep
  // its spaces on disk.
  std::string root = (tmp / " lib ").string();
  // Listing a kind creates its folder first, so a library that does not exist yet gives an empty
  // array instead of an error.
  EXPECT_EQ(ok_call("list_media", {{"root", root}, {"kind", "talking-head"}}).value, Json::array());
  EXPECT_TRUE(fs::is_directory(tmp / " lib " / "talking-heads"));
  // Neither `a` nor `b` exists, so the parent folders have to be created along with the four kind
  // folders.
  ok_call("ensure_media_dirs", {{"root", (tmp / "a" / "b").string()}});
  for (const char* folder : {"source-videos", "voices", "talking-heads", "outputs"}) {
    EXPECT_TRUE(fs::is_directory(tmp / "a" / "b" / folder)) << folder;
  }
}

TEST(MediaLibrary, MissingFolders) {
  TempDir tmp;
  std::string missing = (tmp / "missing").string();
  // The two folder listings differ on purpose in this table of outcomes: `list_videos` answers an
  // unreadable folder with an empty array, `list_folder_media` with an error. The same holds below
  // for a path that is a regular file.
  EXPECT_EQ(ok_call("list_videos", {{"dir", missing}}).value, Json::array());
  EXPECT_EQ(err_call("list_folder_media", {{"dir", missing}}), "读取文件夹失败：No such file or directory (os error 2)");
  write_file(tmp / "file.mp4", "x");
  EXPECT_EQ(ok_call("list_videos", {{"dir", (tmp / "file.mp4").string()}}).value, Json::array());
  EXPECT_EQ(err_call("list_folder_media", {{"dir", (tmp / "file.mp4").string()}}),
            "读取文件夹失败：Not a directory (os error 20)");
}

TEST(MediaLibrary, ListingsKeepOnlyRegularFilesOfTheirExtensions) {
  TempDir tmp;
  fs::path dir = tmp / "lib" / "voices";
  fs::path other = tmp / "other";
  // The same files go into a library folder and an ordinary one, so the three listings can be
  // compared on equal content.
  for (const fs::path& d : {dir, other}) {
    write_file(d / "b.MP4", "bb");
    write_file(d / "a.mov", "a");
    write_file(d / "c.txt", "ccc");
    // A leading dot starts a hidden name, not an extension, so this file has none. It is missing
    // from both listings that filter by extension but appears in `list_media`.
    write_file(d / ".mp4", "hidden");
    write_file(d / "clip.M\u212AV", "kelvin");  // KELVIN SIGN lower-cases to k
    write_file(d / "photo.JPEG", "p");
    write_file(d / "archive.tar", "t");
    // A directory and a symbolic link, both with a video extension. None of the listings returns
    // them, although the link leads to a regular file.
    fs::create_directories(d / "d.mp4");
    fs::create_symlink(d / "b.MP4", d / "e.mp4");
    // Distinct times make the newest-first order certain. They are set after all writes, and they
    // differ from the alphabetical order, so sorting by name could not pass by chance.
    set_mtime(d / "b.MP4", 2000);
    set_mtime(d / "a.mov", 1000);
    set_mtime(d / "c.txt", 3000);
    set_mtime(d / ".mp4", 500);
    set_mtime(d / "clip.M\u212AV", 100);
    set_mtime(d / "photo.JPEG", 50);
    set_mtime(d / "archive.tar", 10);
  }
  Json videos = ok_call("list_videos", {{"dir", other.string()}}).value;
  EXPECT_EQ(names_of(videos), (std::vector<std::string>{"b.MP4", "a.mov", "clip.M\u212AV"}));
  EXPECT_EQ(videos[0], (Json{{"name", "b.MP4"}, {"path", (other / "b.MP4").string()}, {"size", 2}, {"mtime", 2000}}));
  // Keys keep the order in which they were inserted; sorted alphabetically, `mtime` would come
  // first.
  EXPECT_EQ(videos[0].begin().key(), "name");

  // `list_media` does not filter by extension, so the text file and the archive appear too, newest
  // first from 3000 down to 10.
  Json media = ok_call("list_media", {{"root", (tmp / "lib").string()}, {"kind", "voice"}}).value;
  EXPECT_EQ(names_of(media), (std::vector<std::string>{"c.txt", "b.MP4", "a.mov", ".mp4", "clip.M\u212AV", "photo.JPEG",
                                                       "archive.tar"}));

  // The trailing slash must not show up doubled in the returned paths. This listing adds images to
  // the videos and sorts by name, so `a.mov` (1000) precedes `b.MP4` (2000).
  Json folder = ok_call("list_folder_media", {{"dir", other.string() + "/"}}).value;
  EXPECT_EQ(names_of(folder), (std::vector<std::string>{"a.mov", "b.MP4", "clip.M\u212AV", "photo.JPEG"}));
  EXPECT_EQ(folder[0]["path"], (other / "a.mov").string());
}

TEST(MediaLibrary, NewestFirstIsStableAndPreEpochTimesAreZero) {
  TempDir tmp;
  std::vector<std::string> same = {"s1.mp4", "s2.mp4", "s3.mp4", "s4.mp4", "s5.mp4"};
  for (const auto& n : same) {
    write_file(tmp / n, n);
    set_mtime(tmp / n, 5000);
  }
  write_file(tmp / "new.mp4", "n");
  set_mtime(tmp / "new.mp4", 9000);
  write_file(tmp / "old.mp4", "o");
  // One year before 1970, that is -31536000 seconds. It is reported as 0 and so sorts behind the
  // files at 5000.
  set_mtime(tmp / "old.mp4", -86400 * 365);
  std::vector<std::string> expected = {"new.mp4"};
  // Five files share one time, so a stable sort must leave them as the folder returned them,
  // between the newest and the oldest.
  for (const auto& n : listing_order(tmp.path(), same)) expected.push_back(n);
  expected.push_back("old.mp4");
  Json v = ok_call("list_videos", {{"dir", tmp.str()}}).value;
  EXPECT_EQ(names_of(v), expected);
  EXPECT_EQ(v.back()["mtime"], 0);
}

TEST(MediaLibrary, NaturalCompare) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of natural_compare(a, b)
  };
  // Digit runs compare by value and the rest ignores case: 2 is below 10, and 007 equals 7, so
  // `img007a` against `img7b` is decided by the letters. A name that is a prefix of the other
  // comes first. Space, dash and dot sort before digits, letters and underscore after them.
  const Case cases[] = {
      {"img2", "img10", -1},
      {"IMG1", "img1", 0},
      {"x", "x0", -1},
      {"img007", "img7", 0},
      {"img007a", "img7b", -1},
      {"a-", "a0", -1},
      {"a.", "a0", -1},
      {"a ", "a0", -1},
      {"a0", "aa", -1},
      {"a0", "a_", -1},
      {"img01.jpg", "img1.png", -1},
      {"Éclair", "éclair", 0},
      // Digit runs far beyond any integer type compare as text.
      {"f99999999999999999999999999", "f100000000000000000000000000", -1},
      {"f000000000000000000000000001", "f1", 0},
      {"f18446744073709551617", "f18446744073709551616", 1},
      {"", "", 0},
      {"", "a", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int r = natural_compare(natural_key(c.a), natural_key(c.b));
    // Only the sign of the result counts, so it is reduced to -1, 0 or 1 before comparing.
    EXPECT_EQ((r > 0) - (r < 0), c.expected);
    // Swapping the arguments must flip the sign and keep ties as ties; sorting with a comparison
    // that breaks this is undefined.
    int back = natural_compare(natural_key(c.b), natural_key(c.a));
    EXPECT_EQ((back > 0) - (back < 0), -c.expected);
  }
}

TEST(MediaLibrary, FolderMediaInNaturalOrder) {
  TempDir tmp;
  for (const char* n : {"img10.png", "IMG2.png", "img1.png", "img01.png", "img01.jpg", "readme.md"}) write_file(tmp / n, n);
  // 01 equals 1, so `.jpg` before `.png` puts this file first. The two PNG files numbered 1 and 01
  // tie completely and keep the folder's order; then come 2 and 10. `readme.md` is no media file
  // and drops out.
  std::vector<std::string> expected = {"img01.jpg"};
  for (const auto& n : listing_order(tmp.path(), {"img1.png", "img01.png"})) expected.push_back(n);
  expected.push_back("IMG2.png");
  expected.push_back("img10.png");
  EXPECT_EQ(names_of(ok_call("list_folder_media", {{"dir", tmp.str()}}).value), expected);
}

// A listed path always names the listed file: a name that is not valid UTF-8 is left out (its
// replacement-character spelling may be another file), and so is a download's temporary file.
TEST(MediaLibrary, ListingsNameOnlyFilesTheyCanNameTruly) {
  TempDir tmp;
  // The bytes FF and FE never occur in UTF-8. Replacing each with U+FFFD gives exactly the name of
  // the second file, so a listing that did so would point at the wrong one.
  const std::string bad = "bad\xFF\xFE.mp4";
  const std::string lookalike = "bad\uFFFD\uFFFD.mp4";
  write_file(tmp / bad, "not this one");
  write_file(tmp / lookalike, "this one");
  write_file(tmp / ".qv-0123456789abcdef-1a2b3c4d0.part", "half a download");
  write_file(tmp / ".hidden.mp4", "an ordinary hidden file");
  Json v = ok_call("list_videos", {{"dir", tmp.str()}}).value;
  std::vector<std::string> names;
  for (const auto& e : v) names.push_back(e["name"].get<std::string>());
  // The files are written without fixed times, so only the set of names is compared, not their
  // order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden.mp4", lookalike}));
  for (const auto& e : v) {
    if (e["name"] == lookalike) {
      EXPECT_EQ(e["path"], tmp.str() + "/" + lookalike);
    }
  }

  fs::path media_root = tmp / "lib";
  fs::path outputs = media_root / "outputs";
  fs::create_directories(outputs);
  // `list_media` takes files of any extension, so here the temporary file can be absent only
  // because of its name, not because `.part` is no video.
  write_file(outputs / bad, "x");
  write_file(outputs / ".qv-0123456789abcdef-1a2b3c4d0.part", "x");
  EXPECT_EQ(ok_call("list_media", {{"root", media_root.string()}, {"kind", "output"}}).value, Json::array());

  ok_call("delete_media", {{"path", tmp.str() + "/" + lookalike}});
  EXPECT_FALSE(fs::exists(tmp / lookalike));
  EXPECT_EQ(test::read_file(tmp / bad), "not this one");
}

TEST(MediaLibrary, CleanAndUniqueNames) {
  struct Case {
    const char* wanted;
    const char* cleaned;
  };
  // White space is trimmed first, then dots, and no second trim follows: `  .notes.  ` becomes
  // `notes`, while `..  notes ..` keeps its inner blanks. Separators, reserved characters and
  // control characters each turn into one underscore, even U+0085 with its two bytes. A name with
  // nothing left becomes `file`.
  const Case cases[] = {
      {"a:b?.txt", "a_b_.txt"},
      {"a/b.png", "a_b.png"},
      {"..  notes ..", "  notes "},
      {"  .notes.  ", "notes"},
      {"", "file"},
      {"...", "file"},
      {" \u3000 ", "file"},
      {"x\ty\u0085z\u007f.wav", "x_y_z_.wav"},
      {"<a|b>\"c\\*", "_a_b__c__"},
      {"中文 名字.mp4", "中文 名字.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_file_name(c.wanted), c.cleaned) << c.wanted;

  TempDir tmp;
  write_file(tmp / "clip.mp4", "");
  write_file(tmp / "clip-1.mp4", "");
  write_file(tmp / "archive.tar.gz", "");
  write_file(tmp / "noext", "");
  // The number goes before the last extension only and counts up from 1 to the first free name:
  // `clip.mp4` and `clip-1.mp4` are taken, which leaves 2.
  EXPECT_EQ(unique_file_name(tmp.path(), "clip.mp4"), tmp / "clip-2.mp4");
  EXPECT_EQ(unique_file_name(tmp.path(), "archive.tar.gz"), tmp / "archive.tar-1.gz");
  EXPECT_EQ(unique_file_name(tmp.path(), "noext"), tmp / "noext-1");
  EXPECT_EQ(unique_file_name(tmp.path(), "free.mp4"), tmp / "free.mp4");

  EXPECT_EQ(last_component("/a/b/take 1.mov"), "take 1.mov");
  // Trailing slashes and a final `.` are passed over. A path ending in `..`, the root and an empty
  // path have no name to give.
  EXPECT_EQ(last_component("a/b/"), "b");
  EXPECT_EQ(last_component("a/b/."), "b");
  EXPECT_EQ(last_component("a/.."), std::nullopt);
  EXPECT_EQ(last_component("/"), std::nullopt);
  EXPECT_EQ(last_component(""), std::nullopt);
}

TEST(MediaLibrary, SaveMediaBytes) {
  TempDir tmp;
  std::string root = tmp.str();
  // A braced list becomes a JSON array even with a single number, so `{7}` is sent as `[7]`.
  auto save = [&](const std::string& name, Json data) {
    return ok_call("save_media_bytes", {{"root", root}, {"kind", "voice"}, {"filename", name}, {"data", data}}).value;
  };
  EXPECT_EQ(save("a/b.png", {1, 2, 3}), (tmp / "voices" / "a_b.png").string());
  EXPECT_EQ(test::read_file(tmp / "voices" / "a_b.png"), std::string("\x01\x02\x03"));
  EXPECT_EQ(save("", Json::array()), (tmp / "voices" / "file").string());
  EXPECT_EQ(save("x.wav", {0, 255}), (tmp / "voices" / "x.wav").string());
  EXPECT_EQ(save("x.wav", {7}), (tmp / "voices" / "x-1.wav").string());
  // The length is given because the content starts with a NUL byte, at which a plain literal would
  // end. The second save to this name must leave these bytes alone.
  EXPECT_EQ(test::read_file(tmp / "voices" / "x.wav"), std::string("\x00\xFF", 2));
  EXPECT_EQ(test::read_file(tmp / "voices" / "x-1.wav"), "\x07");

  // A name longer than the system takes is shortened at a character boundary, keeping its
  // extension; so is its numbered variant.
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "长";  // 300 bytes
  long_name += ".wav";
  // The second round finds the shortened name taken. At three bytes a character, 83 characters fit
  // both times: 249 + 4 for `.wav` is 253, and 249 + 6 for `-1.wav` is 255. Appending the number
  // without shortening for it could pass the limit.
  for (int round = 0; round < 2; ++round) {
    std::string saved = save(long_name, {1}).get<std::string>();
    std::string name = fs::path(saved).filename().string();
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_TRUE(name.ends_with(round == 0 ? "长.wav" : "-1.wav")) << name;
    // A character cut in the middle would be replaced here and the strings would differ.
    EXPECT_EQ(lossy_utf8(name), name);
    EXPECT_EQ(test::read_file(saved), "\x01");
  }
}

TEST(MediaLibrary, SavingAndImportingNeverOverwrite) {
  // A dangling symbolic link looks free to the name test; creating through it would write
  // wherever it points. The exclusive creation passes over it to the next name instead.
  TempDir tmp;
  fs::create_directories(tmp / "outputs");
  fs::create_symlink(tmp / "elsewhere.wav", tmp / "outputs" / "x.wav");
  write_file(tmp / "src.wav", "imported");
  Json saved = ok_call("save_media_bytes",
                       {{"root", tmp.str()}, {"kind", "output"}, {"filename", "x.wav"}, {"data", {65}}}).value;
  EXPECT_EQ(saved, (tmp / "outputs" / "x-1.wav").string());
  // The import meets the same link at `x.wav` and the file just saved at `x-1.wav`, so it ends at
  // 2.
  Json imported = ok_call("import_media_file", {{"root", tmp.str()}, {"kind", "output"},
                                                {"srcPath", (tmp / "src.wav").string()}, {"filename", "x.wav"}}).value;
  EXPECT_EQ(imported, (tmp / "outputs" / "x-2.wav").string());
  EXPECT_FALSE(fs::exists(tmp / "elsewhere.wav"));
  EXPECT_TRUE(fs::is_symlink(tmp / "outputs" / "x.wav"));
  EXPECT_EQ(test::read_file(tmp / "outputs" / "x-2.wav"), "imported");
}

TEST(MediaLibrary, ImportMediaFile) {
  TempDir tmp;
  fs::path src = tmp / "in" / "take 1.mov";
  write_file(src, "movie bytes");
  ::chmod(src.c_str(), 0640);
  std::string root = (tmp / "lib").string();
  auto import = [&](const std::string& src_path, const std::string& name) {
    return call("import_media_file", {{"root", root}, {"kind", "source-video"}, {"srcPath", src_path}, {"filename", name}});
  };
  // A blank file name means the source's own name is used.
  Answer first = import(src.string(), " \t");
  ASSERT_TRUE(first.ok) << first.value;
  fs::path copied = tmp / "lib" / "source-videos" / "take 1.mov";
  EXPECT_EQ(first.value, copied.string());
  EXPECT_EQ(test::read_file(copied), "movie bytes");
  struct stat st {};
  ::stat(copied.c_str(), &st);
  // The mask drops the file type and keeps the permission bits, which must be the source's 0640
  // and not a default for new files.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Set-user-ID, set-group-ID and sticky bits are not carried into the library.
  ::chmod(src.c_str(), 06755 | S_ISVTX);
  Answer special = import(src.string(), "special.mov");
  ASSERT_TRUE(special.ok) << special.value;
  ::stat(special.value.get<std::string>().c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ::chmod(src.c_str(), 0640);
  // The first import holds `take 1.mov`, so a repeated import gets a number instead of replacing
  // it.
  EXPECT_EQ(import(src.string(), "").value, (tmp / "lib" / "source-videos" / "take 1-1.mov").string());
  EXPECT_EQ(import(src.string(), "renamed?.mov").value, (tmp / "lib" / "source-videos" / "renamed_.mov").string());
  EXPECT_EQ(import((tmp / "in" / ".").string() + "/", "").value, std::string("复制失败：the source path is neither a regular file nor a symlink to a regular file"));

  TempDir other;
  Answer missing = call("import_media_file", {{"root", other.str()}, {"kind", "voice"},
                                              {"srcPath", (other / "none.wav").string()}, {"filename", ""}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "复制失败：No such file or directory (os error 2)");
  // The kind folder is created before the source is opened, so it remains after the failure, but
  // no empty or partial copy may be left in it.
  EXPECT_TRUE(fs::is_directory(other / "voices"));
  EXPECT_TRUE(fs::is_empty(other / "voices"));
}

TEST(MediaLibrary, DeleteMedia) {
  TempDir tmp;
  write_file(tmp / "a.mp4", "x");
  fs::create_directories(tmp / "folder.mp4");
  // Success carries no data, so the value is JSON null.
  EXPECT_EQ(ok_call("delete_media", {{"path", (tmp / "a.mp4").string()}}).value, nullptr);
  EXPECT_FALSE(fs::exists(tmp / "a.mp4"));
  EXPECT_EQ(err_call("delete_media", {{"path", (tmp / "a.mp4").string()}}), "删除失败：No such file or directory (os error 2)");
  // Only files are deleted; a folder stays even if its name looks like a video.
  EXPECT_EQ(err_call("delete_media", {{"path", (tmp / "folder.mp4").string()}}), "删除失败：Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(tmp / "folder.mp4"));
  // A NUL byte would cut the path short and delete another file: refused.
  write_file(tmp / "keep", "x");
  // The length of 10 counts the NUL byte and the nine characters after it; without it the string
  // would be empty and the path would be the plain `keep`.
  EXPECT_EQ(err_call("delete_media", {{"path", (tmp / "keep").string() + std::string("\0/../other", 10)}}),
            "删除失败：file name contained an unexpected NUL byte");
  EXPECT_TRUE(fs::exists(tmp / "keep"));
}

TEST(MediaLibrary, DefaultMediaRoot) {
  TempDir tmp;
  {
    // The inner block ends this object's life before the second `EnvVar` sets the same variable.
    EnvVar env("XDG_DATA_HOME", (tmp / "data").string());
    Answer a = ok_call("default_media_root", Json::object());
    EXPECT_EQ(a.value, (tmp / "data" / "com.qovra.vantle" / "attachments").string());
    EXPECT_TRUE(fs::is_directory(tmp / "data" / "com.qovra.vantle" / "attachments"));
  }
  write_file(tmp / "file", "x");
  // The data folder is now a regular file, so no folder can be created below it and the call must
  // report that.
  EnvVar env("XDG_DATA_HOME", (tmp / "file").string());
  EXPECT_EQ(err_call("default_media_root", Json::object()), "创建附件目录失败：Not a directory (os error 20)");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Every command of this area reads its arguments in table order, with the shell's texts.
TEST(MediaLibrary, CommandArgumentsInTableOrder) {
  // In each case the arguments before the named one are acceptable, so the error shows where
  // reading stopped. `ffmpegPath` may be absent or null, since the `ffmpeg_concat` cases get past
  // it to `inputs` and `output`. An empty `inputs` array also passes this stage. Bytes must fit 0
  // to 255, which 300 does not.
  const ArgumentErrorCase cases[] = {
      {"list_media", R"({"kind":"voice"})", "invalid args `root` for command `list_media`: command list_media missing required key root"},
      {"list_media", R"({"root":"/tmp"})", "invalid args `kind` for command `list_media`: command list_media missing required key kind"},
      {"import_media_file", R"({"root":"/r","kind":"voice"})",
       "invalid args `srcPath` for command `import_media_file`: command import_media_file missing required key srcPath"},
      {"import_media_file", R"({"root":"/r","kind":"voice","srcPath":"/s"})",
       "invalid args `filename` for command `import_media_file`: command import_media_file missing required key filename"},
      {"save_media_bytes", R"({"root":"/r","kind":"voice","filename":"f","data":[300]})",
       "invalid args `data` for command `save_media_bytes`: invalid value: integer `300`, expected u8"},
      {"ffmpeg_probe", R"({"customPath":5})", "invalid args `customPath` for command `ffmpeg_probe`: invalid type: integer `5`, expected a string"},
      {"ffmpeg_concat", R"({"inputs":"a.mp4","output":"o"})",
       "invalid args `inputs` for command `ffmpeg_concat`: invalid type: string \"a.mp4\", expected a sequence"},
      {"ffmpeg_concat", R"({"ffmpegPath":null,"inputs":[]})",
       "invalid args `output` for command `ffmpeg_concat`: command ffmpeg_concat missing required key output"},
      {"ffmpeg_compose", R"({"video":"v","audio":"a","subtitle":false,"output":"o"})",
       "invalid args `subtitle` for command `ffmpeg_compose`: invalid type: boolean `false`, expected a string"},
      {"download_file", R"({"url":"http://127.0.0.1:1/","dest":"/tmp/x"})",
       "invalid args `token` for command `download_file`: command download_file missing required key token"},
      {"upload_file", R"({"token":"","filePath":"/x"})", "invalid args `url` for command `upload_file`: command upload_file missing required key url"},
      {"put_file", R"({"url":"http://127.0.0.1:1/"})", "invalid args `filePath` for command `put_file`: command put_file missing required key filePath"},
  };
  expect_argument_errors(cases);
}

}  // namespace
}  // namespace qv
