/*
 * Gives the encoders and decoders one way to handle errors: both classes store the first one and
 * go on, so that calling code can list its fields without a check after each. A Reader looks keys
 * up in a parsed object it only refers to, and picks the conversion by the type of the
 * destination. A Writer collects fields in an ordered object and releases it, or the error, in one
 * final call. Absent and null count as the same on reading, while an absent optional is written as
 * no key.
 */
#pragma once
// Internal helpers of the protocol library: strict reading of JSON fields
// with descriptive errors, and writing that refuses non-finite numbers.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex::json_support {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Unscoped, so that users of the namespace can write dataCorrupted without a prefix. The
// errorDomain overloads ignore the value; the type of the code alone selects the domain.
enum DecodingErrorCode { dataCorrupted = 0, keyNotFound = 1, typeMismatch = 2 };
constexpr std::string_view errorDomain(DecodingErrorCode) { return kDecodingErrorDomain; }

enum class EncodingErrorCode { invalidValue = 0 };
constexpr std::string_view errorDomain(EncodingErrorCode) { return kEncodingErrorDomain; }

inline Error decodingError(DecodingErrorCode code, std::string text) { return makeError(code, std::move(text)); }

inline Error encodingError(std::string text) { return makeError(EncodingErrorCode::invalidValue, std::move(text)); }

// Parses a document whose top level must be an object.
inline Result<Json> parseObject(std::span<const std::uint8_t> bytes, std::string_view what) {
    // With exceptions off, malformed input yields a discarded value, which has to be tested before
    // anything else is asked of doc.
    Json doc = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return decodingError(dataCorrupted, fmt::format("{}: the data is not valid JSON", what));
    if (!doc.is_object()) return decodingError(typeMismatch, fmt::format("{}: expected a JSON object", what));
    return doc;
}

// Reads the fields of one JSON object; the first failure is kept and every
// later read is a no-op, so a decoder reads all fields and checks once.
class Reader {
public:
    // Keeps a reference to the object but copies the record name; a temporary object would leave
    // the reference dangling.
    Reader(const Json& object, std::string_view record) : object_(object), record_(record) {}

    const std::optional<Error>& error() const { return error_; }

    template <class T> T required(const char* key) {
        T out{};
        const Json* v = find(key);
        if (!v) {
            // fail would ignore a second error anyway; the test saves formatting its text.
            if (!error_) fail(keyNotFound, fmt::format("{}: missing key \"{}\"", record_, key));
            return out;
        }
        if (v->is_null()) {
            // A null is no value for a required field and gets the same code as a missing key.
            fail(keyNotFound, fmt::format("{}: key \"{}\" is null", record_, key));
            return out;
        }
        read(*v, key, out);
        return out;
    }

    template <class T> std::optional<T> optional(const char* key) {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        T out{};
        read(*v, key, out);
        // The value is dropped after any recorded error, an earlier field's included. A present
        // value of the wrong type is thus an error, not an absent field.
        if (error_) return std::nullopt;
        return out;
    }

    // Nested records and enumerations go through a conversion function.
    template <class T, class F> T requiredWith(const char* key, F convert) {
        const Json* v = find(key);
        if (!v || v->is_null()) {
            fail(keyNotFound, fmt::format("{}: missing key \"{}\"", record_, key));
            return T{};
        }
        // On failure the error is already recorded, and the default only gives the caller
        // something to assign.
        return convertWith<T>(*v, key, convert).value_or(T{});
    }
    template <class T, class F> std::optional<T> optionalWith(const char* key, F convert) {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return convertWith<T>(*v, key, convert);
    }

    void fail(DecodingErrorCode code, std::string text) {
        if (!error_) error_ = decodingError(code, std::move(text));
    }

    std::string_view record() const { return record_; }

private:
    const Json* find(const char* key) const {
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    // Calls convert only while no error is recorded, and takes over its error text unchanged, so
    // the function has to name the key or record itself.
    template <class T, class F> std::optional<T> convertWith(const Json& v, const char* key, F convert) {
        if (error_) return std::nullopt;
        Result<T> r = convert(v, key);
        if (!r) {
            if (!error_) error_ = r.error();
            return std::nullopt;
        }
        return std::move(r).value();
    }

    void mismatch(const char* key, const char* expected) {
        fail(typeMismatch, fmt::format("{}: key \"{}\" is not {}", record_, key, expected));
    }

    // An integral JSON number within [lo, hi]; integral floats such as 2.0
    // are accepted, as the platform decoder does.
    template <class T> void readInteger(const Json& v, const char* key, T& out) {
        constexpr auto lo = std::numeric_limits<T>::min();
        constexpr auto hi = std::numeric_limits<T>::max();
        // Tested first because the library also answers true to is_number_integer for unsigned
        // values. Parsed text without a minus sign arrives here: for 16 bits 65535 passes, and
        // 65536 falls through to the range error.
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(hi)) {
                out = static_cast<T>(u);
                return;
            }
        } else if (v.is_number_integer()) {
            auto s = v.get<std::int64_t>();
            // For unsigned types lo is 0, so a negative number is refused here. The s < 0 test
            // keeps it from being cast to a huge unsigned value in the comparison with hi.
            if (s >= static_cast<std::int64_t>(lo) &&
                (s < 0 || static_cast<std::uint64_t>(s) <= static_cast<std::uint64_t>(hi))) {
                out = static_cast<T>(s);
                return;
            }
        } else if (v.is_number_float()) {
            double d = v.get<double>();
            // 2^64 and 2^63 are exact doubles; compare against them so the
            // conversion below is always in range.
            constexpr double upper = std::is_signed_v<T> ? 9223372036854775808.0 : 18446744073709551616.0;
            // The largest 64-bit value rounds up to 2^63 or 2^64 as a double, so the comparison
            // with hi alone would let that power through; d < upper stops it. For narrower types
            // hi is exact and does the work. 2.5 fails the trunc test.
            if (std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(lo) && d < upper &&
                d <= static_cast<double>(hi)) {
                out = static_cast<T>(d);
                return;
            }
        } else {
            mismatch(key, "a number");
            return;
        }
        fail(typeMismatch, fmt::format("{}: key \"{}\" is out of range for its type", record_, key));
    }

    void read(const Json& v, const char* key, std::uint64_t& out) { readInteger(v, key, out); }
    void read(const Json& v, const char* key, std::int64_t& out) { readInteger(v, key, out); }
    void read(const Json& v, const char* key, std::uint16_t& out) { readInteger(v, key, out); }
    void read(const Json& v, const char* key, std::uint8_t& out) { readInteger(v, key, out); }
    void read(const Json& v, const char* key, double& out) {
        // Integers are accepted too, so 2 reads as 2.0.
        if (!v.is_number()) return mismatch(key, "a number");
        out = v.get<double>();
    }
    void read(const Json& v, const char* key, bool& out) {
        if (!v.is_boolean()) return mismatch(key, "a boolean");
        out = v.get<bool>();
    }
    void read(const Json& v, const char* key, std::string& out) {
        if (!v.is_string()) return mismatch(key, "a string");
        out = v.get<std::string>();
    }
    void read(const Json& v, const char* key, Bytes& out) {
        if (!v.is_string()) return mismatch(key, "a Base64 string");
        auto decoded = base64::decode(v.get_ref<const std::string&>());
        if (!decoded) {
            fail(dataCorrupted, fmt::format("{}: key \"{}\" is not valid Base64", record_, key));
            return;
        }
        out = std::move(*decoded);
    }

    const Json& object_;
    std::string record_;
    std::optional<Error> error_;
};

// Writes fields in declaration order; a non-finite double poisons the
// writer so that encoding fails instead of producing null.
class Writer {
public:
    explicit Writer(std::string_view record) : record_(record) {}

    // Overload resolution sends double and Bytes to the two functions below; other types are
    // stored by the library's own conversion.
    template <class T> void field(const char* key, const T& value) { object_[key] = value; }
    void field(const char* key, double value) {
        if (!std::isfinite(value) && !error_) {
            error_ = encodingError(fmt::format("{}: key \"{}\" is not a finite number", record_, key));
        }
        // Storing the bad value does no harm, as object() and bytes() look at the error first.
        object_[key] = value;
    }
    void field(const char* key, const Bytes& value) { object_[key] = base64::encode(value.span()); }
    // Leaves the key out when empty, and otherwise goes through field, so a double is still
    // checked.
    template <class T> void optionalField(const char* key, const std::optional<T>& value) {
        if (value) field(key, *value);
    }
    // Takes the Result itself, so the encoder of the outer record needs no check of its own.
    void nested(const char* key, Result<OrderedJson> value) {
        if (!value) {
            if (!error_) error_ = value.error();
            return;
        }
        object_[key] = std::move(value).value();
    }

    // Callable only on an rvalue, because it empties the writer: write std::move(w).object() as
    // the last use.
    Result<OrderedJson> object() && {
        if (error_) return *error_;
        return std::move(object_);
    }

    Result<Bytes> bytes() && {
        if (error_) return *error_;
        // Invalid UTF-8 in a string is replaced rather than aborting the dump.
        std::string text = object_.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
        // Indent -1 above gives compact text, with the keys in the order in which they were first
        // written.
        return Bytes::copyOf(text);
    }

private:
    std::string record_;
    OrderedJson object_ = OrderedJson::object();
    std::optional<Error> error_;
};

} // namespace pravex::json_support
