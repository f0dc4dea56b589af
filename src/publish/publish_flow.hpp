#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "publish/devtools.hpp"
#include "publish/platform.hpp"

namespace qv::publish {

struct PublishRequest {
  std::string platform;
  std::vector<std::string> files;
  std::string title;
  std::string body;
  std::vector<std::string> tags;
  bool ai_label = false;
  bool auto_submit = false;
};

// Whether a path names a video (by its lower-cased ending).
bool is_video(std::string_view path);

// What will be uploaded, derived from the request's files.
struct UploadPlan {
  bool image_post = false;
  std::vector<std::string> files;       // the upload list, capped to the platform's image limit
  std::vector<std::string> notices;     // progress texts announcing what was left out, in order
  std::string page_url;
};
UploadPlan plan_upload(const PlatformConf& conf, const std::vector<std::string>& files);

// Seconds to wait for the editor after the upload: 180 for a video, else max(60, 5*N).
int editor_wait_seconds(const std::vector<std::string>& upload_list);

// The text typed into the body editor: body, the AI notice line, then the tag line.
std::string compose_body(const std::string& body, const std::vector<std::string>& tags, bool ai_label);

// Length of a UTF-8 text in UTF-16 code units, as the page counts it.
std::size_t utf16_length(std::string_view utf8);

// Sends one `publish-progress` event; a failure to send is ignored.
void emit_publish_progress(AppHandle& app, const std::string& message, bool done, bool ok);

// The page flow on a connected browser; throws CommandError with its failure text.
void run_publish(DevtoolsClient& client, const PlatformConf& conf, const PublishRequest& req, AppHandle& app);

// Command: publish one post through the platform's browser.
void platform_publish(AppHandle& app, const PublishRequest& req);

}  // namespace qv::publish
