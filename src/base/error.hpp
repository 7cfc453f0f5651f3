#pragma once
// One error value for every service: a domain (the error type's name), a
// code (the case's position), associated values where a case carries them,
// and the text shown to the user.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pravex {

class Error {
public:
    Error(std::string domain, std::int64_t code, std::string description, std::vector<std::int64_t> values = {})
        : domain_(std::move(domain)), code_(code), description_(std::move(description)), values_(std::move(values)) {}

    // The generic text the system gives an error that brings none of its own.
    static Error generic(std::string domain, std::int64_t code, std::vector<std::int64_t> values = {});

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const std::vector<std::int64_t>& values() const { return values_; }
    const std::string& description() const { return description_; }

    // Equal when domain, code and associated values are equal.
    friend bool operator==(const Error& a, const Error& b) {
        return a.domain_ == b.domain_ && a.code_ == b.code_ && a.values_ == b.values_;
    }

private:
    std::string domain_;
    std::int64_t code_;
    std::string description_;
    std::vector<std::int64_t> values_;
};

// A value or the error that prevented it. Nothing in the project throws
// across a module boundary; fallible operations return this.
template <class T> class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const { return std::get<1>(v_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, Error> v_;
};

// The one way errors are made. Each error enumeration E declares, beside
// itself, `std::string_view errorDomain(E)` (found by argument-dependent
// lookup); its cases are the codes. Without a description the error gets the
// system's generic text.
template <class E, std::integral... Values>
requires std::is_enum_v<E> Error makeError(E code, Values... values) {
    return Error::generic(std::string(errorDomain(code)), static_cast<std::int64_t>(code),
                          {static_cast<std::int64_t>(values)...});
}
template <class E>
requires std::is_enum_v<E> Error makeError(E code, std::string description, std::vector<std::int64_t> values = {}) {
    return Error(std::string(errorDomain(code)), static_cast<std::int64_t>(code), std::move(description),
                 std::move(values));
}

// For operations that produce nothing but may fail.
struct Ok {};
using Status = Result<Ok>;

} // namespace pravex
