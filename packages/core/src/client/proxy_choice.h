#pragma once

#include <optional>

#include "client/environment.h"
#include "client/url.h"
#include "core_error.h"

namespace kvl {

/// The proxy through which `url` is reached, if any. The variable of its scheme goes before ALL_PROXY.
///
/// NO_PROXY lists the exceptions, with commas between them: "*", a domain (which covers its subdomains), an IP address
/// or a network such as 10.0.0.0/8. A proxy that cannot be read is a failure, not a reason to go without one.
Result<std::optional<Url>> choose_proxy(const ClientEnvironment& environment, const Url& url);

}  // namespace kvl
