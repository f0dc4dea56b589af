// Verifying the downloaded archive, unpacking it into the staging folder, moving it into place
// and cleaning the installation root.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "fs_util.hpp"
#include "sidecar.hpp"
#include "zip_index.hpp"

namespace qv {

namespace {

using sidecar::ZipEntryInfo;

// An unpacking failure; its text goes after "解压失败：".
struct ExtractError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void extract_fail(const std::string& text) { throw ExtractError(text); }

// Limit for one path resolution: the fifth link is still followed, the sixth is refused. This also
// ends a loop of links that point at each other.
constexpr int kMaxLinkFollows = 5;

// Archive names in UTF-8 need a UTF-8 character set while the archive reader converts them.
class Utf8Locale {
 public:
  // uselocale changes the calling thread only, so other threads keep their character set; the
  // object must therefore be destroyed on the thread that made it. When newlocale fails nothing is
  // switched and the destructor has nothing to undo.
  Utf8Locale() {
    loc_ = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (loc_ != static_cast<locale_t>(nullptr)) old_ = ::uselocale(loc_);
  }
  // The old locale goes back first, since a locale still in use must not be freed.
  ~Utf8Locale() {
    if (loc_ != static_cast<locale_t>(nullptr)) {
      ::uselocale(old_);
      ::freelocale(loc_);
    }
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t loc_ = static_cast<locale_t>(nullptr);
  locale_t old_ = static_cast<locale_t>(nullptr);
};

// archive_read_free also closes an archive that is still open, so an exception in the middle of
// unpacking leaves no reader behind.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += '/';
    s += p;
  }
  return s;
}

// Keeps empty parts: "a//b" gives "a", "", "b", and "a/" gives "a", "". Callers that walk the
// parts have to skip the empty ones, as resolve() and entry() do.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Unpacks one archive into `staging`, keeping every entry inside it.
class Extractor {
 public:
  // The descriptor serves only the entries decoded here; the archive reader opens the path on its
  // own. Both must therefore lead to the same file.
  Extractor(const fs::path& staging, int zip_fd) : staging_(staging), zip_fd_(zip_fd) {}

  // Walks two views of the archive in step: the reader supplies the data, the central directory
  // records supply name, mode and method. The pairing is by position alone, so sorting and the
  // count checks below are what keep an entry's data with its own record. Permissions come last,
  // after all entries are written and the links rechecked.
  void run(const fs::path& archive_path, std::vector<ZipEntryInfo> entries) {
    // The reader visits entries in the order of their local headers, one per header offset.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ZipEntryInfo& a, const ZipEntryInfo& b) { return a.local_offset < b.local_offset; });
    // The sort is stable, so of several records that share a local header the one listed first
    // stays.
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const ZipEntryInfo& a, const ZipEntryInfo& b) { return a.local_offset == b.local_offset; }),
                  entries.end());

    Utf8Locale utf8;
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 17) != ARCHIVE_OK) {
      throw sidecar::ZipFormatError(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open archive");
    }
    std::size_t k = 0;
    while (true) {
      archive_entry* ae = nullptr;
      int r = archive_read_next_header(a.get(), &ae);
      if (r == ARCHIVE_EOF) break;
      // A mere warning still delivers a usable header, so only results worse than ARCHIVE_WARN end
      // the run.
      if (r < ARCHIVE_WARN) {
        std::string text = archive_error_string(a.get()) ? archive_error_string(a.get()) : "invalid archive";
        // Failing before the first entry means the file could not be read as an archive at all,
        // which the caller reports as a damaged archive; later failures are reported as unpacking
        // errors.
        if (k == 0) throw sidecar::ZipFormatError(text);
        extract_fail(text);
      }
      if (k >= entries.size()) extract_fail("archive entries do not match its central directory");
      entry(a.get(), ae, entries[k++]);
    }
    // The reader ended early: some records never received their data.
    if (k != entries.size()) extract_fail("archive entries do not match its central directory");
    // Links are checked once more against the final tree: a later entry may have changed
    // what an earlier link's target runs through.
    for (const auto& link : links_) {
      // Each link starts with a fresh count, and the link itself is the first one followed.
      int follows = 0;
      resolve(link, true, follows, "Invalid symlink target path");
    }
    apply_modes();
  }

 private:
  // Resolves `parts` inside the staging folder, following links already on disk (the last
  // part only when `follow_last`). Answers a link-free path inside the folder.
  std::vector<std::string> resolve(const std::vector<std::string>& parts, bool follow_last, int& follows,
                                   const char* escape_text) {
    std::vector<std::string> out;
    std::deque<std::string> todo(parts.begin(), parts.end());
    while (!todo.empty()) {
      std::string c = std::move(todo.front());
      todo.pop_front();
      if (c.empty() || c == ".") continue;
      // Dropping the last part is a true step to the parent because `out` holds no links. With
      // nothing left to drop, the path would leave the staging folder.
      if (c == "..") {
        if (out.empty()) extract_fail(escape_text);
        out.pop_back();
        continue;
      }
      if (todo.empty() && !follow_last) {
        out.push_back(std::move(c));
        break;
      }
      // This shortcut relies on the staging folder starting out empty, so that links in it can
      // only come from this run.
      if (links_.empty()) {  // no link made yet: nothing to follow
        out.push_back(std::move(c));
        continue;
      }
      out.push_back(c);
      fs::path full = staging_ / join(out);
      struct stat st {};
      // A part that does not exist yet is kept as it stands, so a link may point at something a
      // later entry creates.
      if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        out.pop_back();
        if (++follows > kMaxLinkFollows) extract_fail("Extraction followed a symlink too deep");
        std::string target(4096, '\0');
        ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
        if (n < 0) extract_fail(os_error_text(errno));
        // readlink adds no terminator; the count it returns is the length of the target.
        target.resize(static_cast<std::size_t>(n));
        if (!target.empty() && target[0] == '/') extract_fail(escape_text);
        auto tparts = split(target);
        // The link's own name has been dropped, so its target continues from the folder holding
        // it. With `a/l/z` and `l` pointing to `x/y`, the parts still to do become x, y, z and the
        // result is `a/x/y/z`.
        todo.insert(todo.begin(), tparts.begin(), tparts.end());
      }
    }
    return out;
  }

  // Expects a link-free path from resolve(). Creates it one level at a time, so that each level
  // can be checked to be a real folder.
  void make_dirs(const std::vector<std::string>& parts) {
    std::string rel;
    for (const auto& p : parts) {
      rel = rel.empty() ? p : rel + "/" + p;
      if (made_dirs_.count(rel) != 0) continue;
      fs::path full = staging_ / rel;
      if (::mkdir(full.c_str(), 0777) != 0) {
        int e = errno;
        struct stat st {};
        // lstat does not follow links, so a link or a file standing where a folder is needed is
        // refused, with ENOTDIR as the reason.
        if (e != EEXIST || ::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          extract_fail(os_error_text(e == EEXIST ? ENOTDIR : e));
        }
        if ((st.st_mode & S_IWUSR) == 0) ::chmod(full.c_str(), (st.st_mode & 0777) | S_IRWXU);
      }
      made_dirs_.insert(rel);
    }
  }

  // Clears the way for a new file or link at `full`: an old file or link there goes.
  static void clear_slot(const fs::path& full) {
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return;
    // Folders are never replaced, which also keeps the names in made_dirs_ valid for the whole
    // run.
    if (S_ISDIR(st.st_mode)) extract_fail(os_error_text(EISDIR));
    if (::unlink(full.c_str()) != 0) extract_fail(os_error_text(errno));
  }

  // Writes one entry: checks the name, resolves the parent folder through links already unpacked,
  // creates it, then makes the folder, link or file. Permissions are only noted here for
  // apply_modes().
  void entry(archive* a, archive_entry* ae, const ZipEntryInfo& info) {
    // The entry's name, checked before anything is written.
    if (info.name.find('\0') != std::string::npos) extract_fail("Invalid file path");
    std::string name = info.name;
    // Backslashes count as separators from here on, so `a\..\b` is caught by the same test for
    // ".." as `a/../b`.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (!name.empty() && name[0] == '/') extract_fail("Invalid file path");
    bool folder_entry = !name.empty() && name.back() == '/';
    std::vector<std::string> parts;
    for (auto& p : split(name)) {
      if (p.empty() || p == ".") continue;
      if (p == "..") extract_fail("Invalid file path");
      parts.push_back(std::move(p));
    }
    std::uint32_t mode = info.unix_mode();
    bool is_link = (mode & S_IFMT) == S_IFLNK;
    // A trailing slash decides for a folder even when the mode says link, as folders are handled
    // first below.
    bool is_dir = folder_entry || (mode & S_IFMT) == S_IFDIR;
    if (parts.empty()) {
      if (is_dir) return;  // the staging folder itself
      extract_fail("Invalid file path");
    }

    int follows = 0;
    if (is_dir) {
      auto real = resolve(parts, true, follows, "Invalid base path");
      make_dirs(real);
      // A mode of 0 is not noted, so the folder keeps the permissions mkdir gave it. The mask
      // drops the set-user, set-group and sticky bits.
      if (mode != 0) modes_.emplace_back(join(real), mode & 0777);
      return;
    }
    if (info.encrypted()) extract_fail("Password required to decrypt file");
    // Checked before the parent folders are made. Method 9 belongs in the set although the reader
    // cannot decode it, because the branch below does.
    static const std::set<std::uint16_t> kMethods = {0, 8, 9, 12, 14, 93, 95};
    if (kMethods.count(info.method) == 0) extract_fail("Compression method not supported");

    std::vector<std::string> parent(parts.begin(), parts.end() - 1);
    auto real_parent = resolve(parent, true, follows, "Invalid base path");
    make_dirs(real_parent);
    std::vector<std::string> real = real_parent;
    real.push_back(parts.back());
    fs::path full = staging_ / join(real);

    if (is_link) {
      const char* t = archive_entry_symlink(ae);
      std::string target = t != nullptr ? t : "";
      // The conversion changes the text exactly when it holds invalid UTF-8.
      if (lossy_utf8(target) != target) extract_fail("Invalid UTF-8 as symlink target");
      if (target.empty() || target[0] == '/') extract_fail("Invalid symlink target path");
      // The target is resolved from the folder that will hold the link. For a link `a/b/l`, the
      // target `../c` gives a, b, .., c and ends at `a/c`; `../../../c` steps above the staging
      // folder and is refused.
      std::vector<std::string> through = real_parent;
      for (auto& p : split(target)) through.push_back(std::move(p));
      int link_follows = 0;
      resolve(through, true, link_follows, "Invalid symlink target path");
      clear_slot(full);
      if (::symlink(target.c_str(), full.c_str()) != 0) extract_fail(os_error_text(errno));
      // From now on resolve() has to look for links on disk, and run() checks this one again at
      // the end.
      links_.push_back(real);
      return;
    }

    clear_slot(full);
    // O_EXCL makes the open fail if anything stands at this name again after clear_slot(), so the
    // data always goes into a newly created file.
    UniqueFd out(::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) extract_fail(os_error_text(errno));
    auto write_out = [&](const std::uint8_t* p, std::size_t n) {
      if (int err = write_all(out.get(), p, n); err != 0) extract_fail(os_error_text(err));
    };
    if (info.method == 9) {
      // Deflate64: the archive reader has no decoder for it, so it is decoded here.
      std::uint64_t start = sidecar::entry_data_offset(zip_fd_, info);
      // Calling crc32 with a null buffer gives the starting value for the running checksum.
      uLong crc = ::crc32(0L, Z_NULL, 0);
      std::uint64_t written = 0;
      sidecar::inflate64(zip_fd_, start, info.compressed_size, [&](const std::uint8_t* p, std::size_t n) {
        crc = ::crc32(crc, p, static_cast<uInt>(n));
        written += n;
        write_out(p, n);
      });
      // These bytes bypass the archive reader and its checks, so checksum and length are compared
      // with the central directory record here.
      if (crc != info.crc32 || written != info.uncompressed_size) extract_fail("Invalid checksum");
    } else {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        int r = archive_read_data_block(a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        // Stricter than for headers: here even a warning fails the entry.
        if (r != ARCHIVE_OK) {
          std::string text = archive_error_string(a) ? archive_error_string(a) : "read failed";
          // Gives a checksum error the same text whichever decoder found it.
          if (text.rfind("ZIP bad CRC", 0) == 0) text = "Invalid checksum";
          extract_fail(text);
        }
        write_out(static_cast<const std::uint8_t*>(buf), size);
      }
    }
    // Closed by hand because some file systems report a failed write only at close, and a
    // destructor could not pass that on.
    if (::close(out.release()) != 0) extract_fail(os_error_text(errno));
    // Noted, not applied: a folder made read-only now would block later entries inside it. A name
    // that occurs twice is noted twice.
    if (mode != 0) modes_.emplace_back(join(real), mode & 0777);
  }

  void apply_modes() {
    // Files first, then folders from the deepest, so a folder closed to writing does not stop
    // what lies below it from getting its own bits.
    std::stable_sort(modes_.begin(), modes_.end(), [](const auto& x, const auto& y) {
      // More slashes means deeper: `a/b/c` comes before `a/b`, and that before `a`. Being stable,
      // the sort keeps archive order within one depth, so for a repeated name the last mode wins.
      return std::count(x.first.begin(), x.first.end(), '/') > std::count(y.first.begin(), y.first.end(), '/');
    });
    for (const auto& [rel, mode] : modes_) {
      fs::path full = staging_ / rel;
      struct stat st {};
      // A later entry may have put a link where a file was; chmod would follow it and change the
      // target instead.
      if (::lstat(full.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) continue;
      if (::chmod(full.c_str(), mode) != 0) extract_fail(os_error_text(errno));
    }
    for (const auto& [rel, mode] : modes_) {
      fs::path full = staging_ / rel;
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (::chmod(full.c_str(), mode) != 0) extract_fail(os_error_text(errno));
    }
  }

  fs::path staging_;
  int zip_fd_;
  // Paths relative to the staging folder, known to be real folders, which spares a mkdir for every
  // entry below them.
  std::set<std::string> made_dirs_;
  // Link-free location of each link made, in parts relative to the staging folder.
  std::vector<std::vector<std::string>> links_;
  std::vector<std::pair<std::string, std::uint32_t>> modes_;
};

// Two lower-case digits a byte, high half first: 0xAB becomes "ab".
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// Hashes the file in blocks, so its size does not matter for memory. The comparison is exact, so
// `expected` must be in lower case; the download command lowers it beforehand.
void verify(const fs::path& file, const std::string& expected) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fail(fmt::format("打开临时文件失败：{}", os_error_text(errno)));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  unsigned char buf[8192];
  while (true) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(fmt::format("校验读取失败：{}", os_error_text(errno)));
    }
    if (r == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(r));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  if (hex(md, len) != expected) fail("校验失败：下载文件已损坏（sha256 不匹配），请重试。");
}

// Also true for a link that leads to a folder, which lets clean_root() treat such a link like an
// old version folder.
bool is_dir_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes what other versions left in the root: folders other than `version` and the staging ones,
// and two files known by name. Other files stay, and failures are ignored because the new version
// is already in place.
void clean_root(const fs::path& root, const std::string& version) {
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  for (const auto& raw : names) {
    // The converted name is for comparing only; the path is built from the raw bytes, or a name
    // that is not valid UTF-8 would not be found.
    std::string name = lossy_utf8(raw);
    fs::path p = root / raw;
    if (is_dir_following(p)) {
      if (name == version || name.rfind(kStagingPrefix, 0) == 0) continue;
      sidecar::remove_tree(p);  // a link to a folder goes as a link; its target is untouched
    } else if (name == kOldVersionMarker || name == kSidecarProgramName) {
      ::unlink(p.c_str());
    }
  }
}

}  // namespace

// Takes the archive through checksum, staging folder and final folder, in that order, so a failure
// while unpacking leaves an installed version untouched. `version` must be usable as a single
// folder name, and the caller holds the lock on `root` and deletes the download file afterwards.
void verify_and_extract(AppHandle& app, const std::string& expected_sha256, const std::string& version,
                        const fs::path& root, const fs::path& download_file) {
  emit_sidecar_progress(app, "verify", 0, 0);
  verify(download_file, expected_sha256);
  emit_sidecar_progress(app, "extract", 0, 0);

  // Staging lies in the same root as the final folder, because rename does not work across file
  // systems.
  fs::path staging = root / (std::string(kStagingPrefix) + version);
  sidecar::remove_tree(staging);
  // A run that fails from here on takes what it unpacked with it (a full disk would otherwise keep
  // a partial copy of the service until the same version is installed again).
  struct StagingCleanup {
    const fs::path& path;
    bool armed = true;
    ~StagingCleanup() {
      if (!armed) return;
      // An exception leaving a destructor would end the process.
      try {
        sidecar::remove_tree(path);
      } catch (...) {  // the run's own failure is what it answers
      }
    }
  } cleanup{staging};
  try {
    create_dir_all(staging);
  } catch (const std::system_error& e) {
    fail(fmt::format("创建组件目录失败：{}", os_error_text(e.code())));
  }

  UniqueFd zip(::open(download_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!zip) fail(fmt::format("打开压缩包失败：{}", os_error_text(errno)));
  struct stat st {};
  if (::fstat(zip.get(), &st) != 0) fail(fmt::format("打开压缩包失败：{}", os_error_text(errno)));
  try {
    auto entries = sidecar::read_central_directory(zip.get(), static_cast<std::uint64_t>(st.st_size));
    Extractor(staging, zip.get()).run(download_file, std::move(entries));
  } catch (const sidecar::ZipFormatError& e) {
    fail(fmt::format("解压失败（压缩包损坏）：{}", e.what()));
  } catch (const ExtractError& e) {
    fail(fmt::format("解压失败：{}", e.what()));
  }

  // The old version is moved aside, not deleted, until the new one is in place.
  fs::path version_dir = root / version;
  fs::path aside = root / (".replaced-" + version);
  bool moved_aside = false;
  struct stat vst {};
  // lstat also notices a link at this name, even a dangling one, so it is moved aside too.
  if (::lstat(version_dir.c_str(), &vst) == 0) {
    // A leftover from an earlier run has to go first, as a folder cannot be renamed onto one that
    // is not empty.
    sidecar::remove_tree(aside);
    if (::rename(version_dir.c_str(), aside.c_str()) != 0) {
      fail(fmt::format("该版本已在运行、无法覆盖：{}。请完全退出应用（含托盘图标）后重试。", os_error_text(errno)));
    }
    moved_aside = true;
  }
  // For version 1.4.0, the old `1.4.0` now waits as `.replaced-1.4.0` and the staging folder takes
  // the name `1.4.0`.
  if (::rename(staging.c_str(), version_dir.c_str()) != 0) {
    // Saved first, since the rename that puts the old version back may overwrite errno.
    int e = errno;
    if (moved_aside) ::rename(aside.c_str(), version_dir.c_str());
    fail(fmt::format("安装就位失败：{}", os_error_text(e)));
  }
  cleanup.armed = false;
  if (moved_aside) sidecar::remove_tree(aside);
  clean_root(root, version);
}

}  // namespace qv
