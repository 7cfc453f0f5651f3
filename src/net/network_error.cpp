/*
 * Wraps errno values and std::error_code values in the program's Error, choosing the domain by the
 * code's category.
 */
#include "net/network_error.hpp"

#include <string>

namespace pravex::net {

Error posixError(int code) {
    return Error(std::string(kPOSIXErrorDomain), code, std::generic_category().message(code));
}

Error errorFromSystem(const std::error_code& code) {
    std::string category = code.category().name();
    // Asio names its resolver categories "asio.netdb", "asio.addrinfo" and "asio.misc".
    if (category == "asio.netdb" || category == "asio.addrinfo") {
        return Error(std::string(kDNSErrorDomain), code.value(), code.message());
    }
    // Every category but those two lands here, asio.misc included, with its own value kept as the
    // code.
    return Error(std::string(kPOSIXErrorDomain), code.value(), code.message());
}

} // namespace pravex::net
