/*
 * Composes the fallback text of an error from its domain and code.
 */
#include "base/error.hpp"

namespace pravex {

Error Error::generic(std::string domain, std::int64_t code, std::vector<std::int64_t> values) {
    // Composed before domain is moved away below.
    std::string text =
        "The operation couldn\u2019t be completed. (Pravex." + domain + " error " + std::to_string(code) + ".)";
    return Error(std::move(domain), code, std::move(text), std::move(values));
}

} // namespace pravex
