#pragma once

#include <string_view>

#include "core_error.h"
#include "remote/records.h"

namespace kvl {

/// Reads a "kvl-signature" header: a dictionary of RFC 8941 whose values are all quoted strings. Fails with
/// `BadRemoteResponse`.
Result<UpdateSignature> parse_signature_header(std::string_view value);

}  // namespace kvl
