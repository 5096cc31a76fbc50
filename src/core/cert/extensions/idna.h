#pragma once
// Domain names to their ASCII form (IDNA 2008 with the UTS #46 mapping).

#include <string>
#include <string_view>

#include "core/result.h"

namespace grelk::core {

// The ASCII form of a domain: mapped (lower-cased) and with "xn--" labels
// for non-ASCII ones. The error is the conversion library's text.
Result<std::string, std::string> domain_to_ascii(std::string_view domain);

}  // namespace grelk::core
