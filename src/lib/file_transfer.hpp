#pragma once
#include <cstdint>
#include <string>

#include "base/json.hpp"

namespace qv {

// The answer of an upload: any HTTP status is a result, not a failure.
struct UploadResult {
  std::uint16_t status = 0;
  bool ok = false;
  std::string body;
};
void to_json(Json& j, const UploadResult& r);

// GET `url` into `dest` (bearer token when not empty); answers the bytes written. The body goes
// to a temporary file beside `dest` that replaces it only when the whole body has arrived.
std::uint64_t download_file(const std::string& url, const std::string& token, const std::string& dest);

// PUT the file as the request body, streamed.
UploadResult put_file(const std::string& url, const std::string& file_path);

// POST the file as the multipart form part "file" (bearer token when not empty).
UploadResult upload_file(const std::string& url, const std::string& token, const std::string& file_path);

}  // namespace qv
