#pragma once
// A private, headless X server for one test or test suite, started and
// stopped with scripts/xserver. Where none can start the tests using it
// skip, unless the run requires one (PRAVEX_REQUIRE_XSERVER=1, set by CI
// and scripts/test): then they fail with the script's reason.
//
//   display_ = startPrivateXServer(script, &why_);          // SetUp or SetUpTestSuite
//   if (display_.empty()) PRAVEX_SKIP_WITHOUT_XSERVER(why_); // SetUp
//   stopPrivateXServer(script, display_);                   // TearDown

#include <sys/wait.h>

#include <string>

#include "support/machine_requirements.hpp"
#include "support/test_processes.hpp"

namespace pravex::testing {

inline constexpr const char* kRequireXServer = "PRAVEX_REQUIRE_XSERVER";

// Starts a server; its DISPLAY (":50"), or an empty string with what the
// script said in `why`.
inline std::string startPrivateXServer(const std::string& script, std::string* why = nullptr) {
    int status = 0;
    std::string output = runCommand("bash '" + script + "' start 2>&1", &status);
    // The display is the last line; anything before it is a warning.
    const auto lastLine = output.find_last_of('\n');
    std::string display = lastLine == std::string::npos ? output : output.substr(lastLine + 1);
    const bool valid = status == 0 && display.size() > 1 && display[0] == ':' &&
                       display.find_first_not_of("0123456789", 1) == std::string::npos;
    if (valid) return display;
    if (why) {
        *why = "no private X server could start (scripts/xserver start, exit status " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "): " + output;
    }
    return {};
}

inline void stopPrivateXServer(const std::string& script, const std::string& display) {
    if (!display.empty()) runCommand("bash '" + script + "' stop " + display + " 2>&1");
}

} // namespace pravex::testing

// Skips, or fails where an X server is required; for SetUp or a test body.
#define PRAVEX_SKIP_WITHOUT_XSERVER(why) PRAVEX_SKIP_UNLESS_REQUIRED(::pravex::testing::kRequireXServer, why)
