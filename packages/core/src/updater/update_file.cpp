#include "updater/update_file.h"

#include "runtime/blocking_pool.h"
#include "util/fs.h"
#include "util/json.h"

namespace kvl {
namespace {

// The answer's record, and beside a signature the body that it covers: so that a check that expects a key can verify
// the stored answer again, and never takes one that only another key signed. A file without a body (an answer that
// nobody verified, or one stored by an earlier release) is read all the same.
struct StoredAnswer {
  Update update;
  std::optional<std::string> etag;
  std::optional<UpdateSignature> signature;
  std::optional<std::string> signed_body;
};

constexpr auto describe(Tag<StoredAnswer>) {
  using T = StoredAnswer;
  return record("RemoteUpdateResponse", field("update", &T::update), field("etag", &T::etag),
                field("signature", &T::signature), added("signedBody", &T::signed_body));
}

Result<RemoteUpdateResponse> read_update_file(const std::string& path) {
  StoredAnswer stored = TRY(from_json<StoredAnswer>(as_text(TRY(read_file(path)))));
  return RemoteUpdateResponse{std::move(stored.update), std::move(stored.etag), std::move(stored.signature),
                              std::move(stored.signed_body).value_or("")};
}

std::string to_file_content(const RemoteUpdateResponse& answer) {
  std::optional<std::string> signed_body;
  if (answer.signature && !answer.body.empty()) signed_body = answer.body;
  return to_json(StoredAnswer{answer.update, answer.etag, answer.signature, std::move(signed_body)});
}

}  // namespace

Task<std::optional<RemoteUpdateResponse>> UpdateFile::read() {
  const AsyncLock::Guard guard = co_await lock_.write();
  if (!filled_) {
    if (auto stored = co_await blocking([this] { return read_update_file(path_); })) answer_ = *std::move(stored);
    filled_ = true;
  }
  co_return answer_;
}

Task<Result<>> UpdateFile::write(RemoteUpdateResponse answer) {
  const AsyncLock::Guard guard = co_await lock_.write();
  CO_TRY(co_await blocking([&] { return write_file_atomic(path_, as_bytes(to_file_content(answer))); }));
  answer_ = std::move(answer);
  filled_ = true;
  co_return {};
}

}  // namespace kvl
