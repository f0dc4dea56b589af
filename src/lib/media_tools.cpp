#include "media_tools.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace qv {

namespace {

constexpr const char* kSubtitleStyle = "FontName=Microsoft YaHei";
// What is kept of a child's output, however much it prints: the version output's first line and
// each of the last lines of standard error are cut to these lengths when longer.
constexpr std::size_t kVersionLineLimit = 1024;
constexpr std::size_t kStderrLineLimit = 4096;
constexpr std::size_t kStderrLinesKept = 8;

// The start of one line of a stream as it is read: up to `limit` bytes, the rest dropped. One byte
// past the limit is kept, so that the cut can tell where the last whole character ends.
class LineStart {
 public:
  explicit LineStart(std::size_t limit) : limit_(limit) {}
  // Adds bytes of the line; answers how many of them belong to it (all, or up to a line feed).
  std::size_t add(std::string_view bytes) {
    std::size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl);
    std::size_t room = limit_ + 1 - std::min(limit_ + 1, kept_.size());
    kept_.append(part.substr(0, room));
    return part.size();
  }
  // The line as kept, without a character broken by the cut.
  std::string text() const { return cut_utf8(kept_, limit_); }
  void clear() { kept_.clear(); }

 private:
  std::size_t limit_;
  std::string kept_;
};

// The end of a standard error as it is read: its last lines, each cut to kStderrLineLimit bytes,
// as bytes that stderr_tail reads the way it would read the whole stream (the same, when no line
// is longer than that).
class StderrTail {
 public:
  void add(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t used = current_.add(bytes);
      if (used == bytes.size()) return;
      lines_.emplace_back(current_.text());
      if (lines_.size() > kStderrLinesKept) lines_.pop_front();
      current_.clear();
      bytes.remove_prefix(used + 1);
    }
  }
  std::string text() const {
    std::string kept;
    for (const auto& line : lines_) kept.append(line).push_back('\n');
    kept.append(current_.text());
    return stderr_tail(kept);
  }

 private:
  std::deque<std::string> lines_;
  LineStart current_{kStderrLineLimit};
};

struct FfmpegRun {
  ProcessResult result;
  std::string err_tail;  // stderr_tail of its standard error
};

// Runs ffmpeg and keeps the end of its standard error (its standard output is not used). A
// program that cannot be started fails with "执行 ffmpeg 失败：{}（是否已安装 FFmpeg？）".
FfmpegRun run_ffmpeg(const std::vector<std::string>& argv) {
  for (const auto& a : argv) {
    if (has_nul(a)) fail(fmt::format("执行 ffmpeg 失败：{}（是否已安装 FFmpeg？）", "nul byte found in provided data"));
  }
  try {
    StderrTail tail;
    ProcessOptions opts;
    opts.on_out = [](std::string_view) {};
    opts.on_err = [&tail](std::string_view bytes) { tail.add(bytes); };
    ProcessResult r = run_process(argv, opts);
    return FfmpegRun{r, tail.text()};
  } catch (const std::system_error& e) {
    fail(fmt::format("执行 ffmpeg 失败：{}（是否已安装 FFmpeg？）", os_error_text(e.code())));
  }
}

void create_output_folder(const std::string& output) {
  if (has_nul(output)) fail(fmt::format("创建目录失败：{}", kNulInPathText));
  create_parent_dir(output);
}

// The concatenation list: a private file in the system's temporary folder, created anew (never an
// existing file, never through a link) and removed when the command ends, whatever happens.
class ConcatList {
 public:
  explicit ConcatList(const std::string& text) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string name = (dir / "qv-XXXXXX.concat.txt").string();
    UniqueFd fd(::mkostemps(name.data(), static_cast<int>(std::string_view(".concat.txt").size()), O_CLOEXEC));
    if (!fd) fail(fmt::format("写拼接列表失败：{}", os_error_text(errno)));
    if (int err = write_all(fd.get(), text.data(), text.size())) {
      ::unlink(name.c_str());  // the destructor of an object never made would not remove it
      fail(fmt::format("写拼接列表失败：{}", os_error_text(err)));
    }
    path_ = name;
  }
  ConcatList(const ConcatList&) = delete;
  ConcatList& operator=(const ConcatList&) = delete;
  ~ConcatList() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ffmpeg reads a relative entry of the list against the list's own folder, and the list lives in
// the temporary folder: each relative input is made absolute against the output's folder first,
// so it names the same file whatever the working folder is.
std::vector<std::string> inputs_beside_output(const std::vector<std::string>& inputs, const std::string& output) {
  std::error_code ec;
  fs::path folder = fs::absolute(fs::path(output), ec);
  if (ec) folder = output;
  folder = folder.parent_path();
  std::vector<std::string> out;
  out.reserve(inputs.size());
  for (const auto& in : inputs) out.push_back(in.starts_with('/') ? in : (folder / in).string());
  return out;
}

// ffmpeg takes a name with a protocol's prefix ("pipe:1.mkv", "tcp://host:port/x.mkv") for an
// address and a name in an option's place that starts with "-" for an option. Every path is
// handed to it as an absolute path behind the file protocol's prefix, which it can only read as a
// local file.
std::string local_file_url(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  return "file:" + (ec ? path : abs.string());
}

// ffmpeg would overwrite an input while reading it: refused before anything runs.
void refuse_output_among_inputs(const std::vector<std::string>& inputs, const std::string& output,
                                std::string_view failure) {
  for (const auto& in : inputs)
    if (same_file(in, output)) fail(fmt::format("{}输出文件不能是输入文件：{}", failure, lossy_utf8(output)));
}

// Escapes a value for the option parser of a filter: a backslash before each character that
// parser treats specially (\ ' : =) and before white space at either end, which it would drop.
std::string escape_filter_option(std::string_view value) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t lead = 0;
  while (lead < value.size() && is_ws(value[lead])) ++lead;
  std::size_t trail = value.size();
  while (trail > lead && is_ws(value[trail - 1])) --trail;
  std::string out;
  out.reserve(value.size() + 8);
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' || c == '\'' || c == ':' || c == '=' || i < lead || i >= trail) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Quotes a text for the filter graph parser: inside '...' everything is literal, and a quote
// itself is closed, escaped and reopened.
std::string quote_for_graph(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

void to_json(Json& j, const FfmpegProbe& p) {
  j = Json::object();
  j["available"] = p.available;
  j["version"] = p.version;
  j["path"] = p.path;
}

std::string ffmpeg_program(const std::optional<std::string>& path) {
  if (path) {
    std::string_view t = trim(*path);
    if (!t.empty()) return std::string(t);
  }
  return "ffmpeg";
}

std::string stderr_tail(std::string_view bytes) {
  std::string text = lossy_utf8(bytes);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::size_t start = lines.size() > 8 ? lines.size() - 8 : 0;
  std::string out;
  for (std::size_t i = start; i < lines.size(); ++i) {
    if (i > start) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::string concat_list_line(std::string_view path) {
  // The list file uses the same quoting as the filter graph.
  return fmt::format("file {}\n", quote_for_graph(path));
}

std::string subtitle_filter(std::string_view path) {
  return fmt::format("subtitles={}:force_style={}", quote_for_graph(escape_filter_option(path)),
                     quote_for_graph(kSubtitleStyle));
}

FfmpegProbe ffmpeg_probe(const std::optional<std::string>& custom_path) {
  FfmpegProbe probe;
  probe.path = ffmpeg_program(custom_path);
  if (has_nul(probe.path)) return probe;
  ProcessResult r;
  LineStart first_line(kVersionLineLimit);
  try {
    ProcessOptions opts;
    bool line_ended = false;
    opts.on_out = [&](std::string_view bytes) {
      if (!line_ended && first_line.add(bytes) < bytes.size()) line_ended = true;
    };
    opts.on_err = [](std::string_view) {};
    r = run_process({probe.path, "-version"}, opts);
  } catch (const std::system_error&) {
    return probe;
  }
  if (!r.success()) return probe;
  std::string out = lossy_utf8(first_line.text());
  std::string_view first = out;
  if (first.ends_with('\r')) first.remove_suffix(1);
  probe.available = true;
  probe.version = std::string(trim(first));
  return probe;
}

std::string ffmpeg_concat(const std::optional<std::string>& ffmpeg_path, const std::vector<std::string>& inputs,
                          const std::string& output) {
  if (inputs.empty()) fail("没有可拼接的片段");
  // One line per input: a line break inside a path would start a directive of its own.
  for (const auto& in : inputs) {
    if (in.find_first_of("\n\r") != std::string::npos) fail(fmt::format("片段路径含有换行符：{}", lossy_utf8(in)));
    // A NUL byte would end the path early when ffmpeg reads the list.
    if (has_nul(in)) fail(fmt::format("片段路径含有空字符：{}", lossy_utf8(in)));
  }
  const std::vector<std::string> clips = inputs_beside_output(inputs, output);
  refuse_output_among_inputs(clips, output, "拼接失败：");
  const std::string program = ffmpeg_program(ffmpeg_path);
  create_output_folder(output);
  std::string text;
  // The list's entries carry the file protocol's prefix too ("-safe 0" lets the list name any
  // file, with or without one).
  for (const auto& in : clips) text += concat_list_line(local_file_url(in));
  const ConcatList list(text);
  FfmpegRun run = run_ffmpeg({program, "-f", "concat", "-safe", "0", "-i", local_file_url(list.path()), "-c", "copy",
                                "-y", local_file_url(output)});
  if (!run.result.success()) fail(fmt::format("拼接失败：{}", run.err_tail));
  return output;
}

std::string ffmpeg_compose(const std::optional<std::string>& ffmpeg_path, const std::string& video,
                           const std::string& audio, const std::optional<std::string>& subtitle,
                           const std::string& output) {
  std::vector<std::string> inputs{video, audio};
  if (subtitle) inputs.push_back(*subtitle);
  refuse_output_among_inputs(inputs, output, "成片合成失败：");
  const std::string program = ffmpeg_program(ffmpeg_path);
  create_output_folder(output);
  std::vector<std::string> argv{program, "-i", local_file_url(video), "-i", local_file_url(audio)};
  if (subtitle && !trim(*subtitle).empty()) {
    // The subtitles filter opens its file through the same protocols.
    argv.insert(argv.end(), {"-vf", subtitle_filter(local_file_url(*subtitle)), "-c:v", "libx264", "-c:a", "aac"});
  } else {
    argv.insert(argv.end(), {"-c:v", "copy", "-c:a", "aac"});
  }
  argv.insert(argv.end(), {"-map", "0:v:0", "-map", "1:a:0", "-shortest", "-y", local_file_url(output)});
  FfmpegRun run = run_ffmpeg(argv);
  if (!run.result.success()) fail(fmt::format("成片合成失败：{}", run.err_tail));
  return output;
}

}  // namespace qv
