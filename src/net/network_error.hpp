#pragma once
// Errors of the network connections, in the form the rest of the program
// shows: the operating system's own text as the description.

#include <system_error>

#include "base/error.hpp"

namespace pravex::net {

// domain "POSIXError", code = errno value, description = the system's text
// (ECONNREFUSED gives "Connection refused").
inline constexpr std::string_view kPOSIXErrorDomain = "POSIXError";
// Name resolution failures: domain "DNSError", code = the resolver's code.
inline constexpr std::string_view kDNSErrorDomain = "DNSError";

Error posixError(int code);
Error errorFromSystem(const std::error_code& code);

} // namespace pravex::net
