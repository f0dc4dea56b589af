#pragma once
#include <cstdint>
#include <functional>
#include <optional>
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
void to_json(Json& j, UploadResult&& r);  // takes the body over instead of copying it

// How a transfer started with one of the start_ functions ends: its value, or its failure text.
template <typename T>
struct TransferOutcome {
  std::optional<T> value;
  std::string error;
};
template <typename T>
using TransferDone = std::function<void(TransferOutcome<T>)>;

// The transfers run on the transfer loop (base/transfer_loop.hpp): each start_ function returns at
// once and `done` runs on the loop thread when the transfer has ended, so any number of them run
// together and none waits for another. The functions without start_ are their blocking forms, for
// threads that may wait.
void start_download_file(const std::string& url, const std::string& token, const std::string& dest,
                         TransferDone<std::uint64_t> done);
void start_put_file(const std::string& url, const std::string& file_path, TransferDone<UploadResult> done);
void start_upload_file(const std::string& url, const std::string& token, const std::string& file_path,
                       TransferDone<UploadResult> done);

// GET `url` into `dest` (bearer token when not empty); answers the bytes written. The body goes
// to a temporary file beside `dest` that replaces it only when the whole body has arrived.
std::uint64_t download_file(const std::string& url, const std::string& token, const std::string& dest);

// PUT the file as the request body, streamed. The answer's body is decoded as it arrives; one of
// more than 64 MiB ends the upload with "上传失败：服务器返回的内容超过 64 MiB" (as for upload_file).
UploadResult put_file(const std::string& url, const std::string& file_path);

// POST the file as the multipart form part "file" (bearer token when not empty).
UploadResult upload_file(const std::string& url, const std::string& token, const std::string& file_path);

}  // namespace qv
