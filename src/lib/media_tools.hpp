#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qv {

struct FfmpegProbe {
  bool available = false;
  std::string version;
  std::string path;
};
void to_json(Json& j, const FfmpegProbe& p);

// The program to run: the given path trimmed, or "ffmpeg" when none or blank is given.
std::string ffmpeg_program(const std::optional<std::string>& path);

// The last 8 lines of a process's standard error, decoded lossily and joined by line feeds.
std::string stderr_tail(std::string_view bytes);

// The text one concatenation list line carries for a path: file '<path>' with ' as '\''.
std::string concat_list_line(std::string_view path);

// The -vf text that burns the subtitle file at `path` into the video, escaped for both levels
// of the filter syntax so that every path reaches the subtitle filter unchanged.
std::string subtitle_filter(std::string_view path);

FfmpegProbe ffmpeg_probe(const std::optional<std::string>& custom_path);
// Relative inputs name files in the output's folder (an output that is one of them is refused).
std::string ffmpeg_concat(const std::optional<std::string>& ffmpeg_path, const std::vector<std::string>& inputs,
                          const std::string& output);
std::string ffmpeg_compose(const std::optional<std::string>& ffmpeg_path, const std::string& video,
                           const std::string& audio, const std::optional<std::string>& subtitle,
                           const std::string& output);

}  // namespace qv
