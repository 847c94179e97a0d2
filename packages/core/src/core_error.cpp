#include "core_error.h"

#include <cerrno>
#include <system_error>

namespace kvl {

CoreError CoreError::from_errno(int number, std::string_view subject) {
  std::string detail = subject.empty() ? std::string() : std::string(subject) + ": ";
  detail += std::generic_category().message(number) + " (os error " + std::to_string(number) + ")";
  CoreError error(ErrorKind::Io, std::move(detail));
  error.errno_ = number;
  return error;
}

std::string CoreError::message() const { return std::string(ERROR_KINDS[std::to_underlying(kind_)].text) + detail_; }

bool CoreError::is_not_found() const { return errno_ == ENOENT; }

}  // namespace kvl
