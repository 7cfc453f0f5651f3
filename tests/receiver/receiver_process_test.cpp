// The built program: exit codes, the listening line, signals and the
// statistics file it leaves behind.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "receiver_test_client.hpp"
#include "support/test_processes.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn() so that the child
// inherits the test's environment.
extern char** environ;

namespace pravex::receiver {
namespace {

using NetworkProtocol::MessageType;

// A child process with its standard output and error on pipes.
class Program {
public:
    // Takes the arguments by value because the program path is inserted in front as argv[0]. When
    // a pipe or the spawn fails, pid_ stays or becomes -1 and running() reports it.
    explicit Program(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), PRAVEX_RECEIVER_PROGRAM);
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in the child in the order they are added, before the program starts.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        // These pointers refer to the strings in arguments, which must not change until
        // posix_spawn() has returned.
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn() returns an error number, not -1, and does not search PATH.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // The parent's write ends are closed next. While they were open, reading the pipes would
        // never reach end of stream after the child exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // A child that waitForExit() has already reaped has pid_ -1 and is not signalled again, since
    // its number may belong to another process by then.
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    // True until waitForExit() reaps the child, even if it has already exited.
    bool running() const { return pid_ > 0; }

    // Reads standard output until a line matches; none on timeout or exit.
    std::optional<std::smatch> waitForLine(const std::regex& pattern) {
        auto deadline = std::chrono::steady_clock::now() + receiver::testing::kGenerousTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Only complete lines are examined; an unfinished one stays in outText_ until more
            // output arrives. Lines passed over are not searched again, so a later call sees only
            // what follows the last match.
            for (auto newline = outText_.find('\n'); newline != std::string::npos; newline = outText_.find('\n')) {
                lines_.push_back(outText_.substr(0, newline));
                outText_.erase(0, newline + 1);
                std::smatch match;
                // The match holds iterators into lines_.back(), which is why the line is kept in a
                // member. Use it before the next call, which may grow lines_ and move the strings.
                if (std::regex_search(lines_.back(), match, pattern)) return match;
            }
            if (!readSome(out_, outText_, deadline)) return std::nullopt;
        }
        return std::nullopt;
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit status, or -1 when the program did not exit in time.
    int waitForExit() {
        auto deadline = std::chrono::steady_clock::now() + receiver::testing::kGenerousTimeout;
        // The pidfd becomes readable when the program exits; its output is
        // drained meanwhile so that it never blocks on a full pipe.
        const int pidfd = ::pravex::testing::openPidfd(pid_);
        // The same -1 stands for a timeout and for a failed pidfd or poll.
        if (pidfd < 0) return -1;
        int result = -1;
        bool outputOpen = true;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p[2] = {{pidfd, POLLIN, 0}, {out_, POLLIN, 0}};
            // The time left is clamped at 0 because a negative timeout makes poll() wait forever.
            // Once the output has ended, only the pidfd is polled.
            if (::poll(p, outputOpen ? 2 : 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) < 0) break;
            // Tests for any event, not just POLLIN: a hangup may come alone, and only the read
            // that then returns 0 takes the pipe out of the poll.
            if (outputOpen && p[1].revents != 0) {
                char buffer[4096];
                ssize_t n = ::read(out_, buffer, sizeof buffer);
                if (n > 0)
                    outText_.append(buffer, static_cast<std::size_t>(n));
                else
                    outputOpen = false;
            }
            if (p[0].revents & POLLIN) {
                int status = 0;
                if (::waitpid(pid_, &status, 0) == pid_) {
                    // Keeps the destructor from killing or waiting for a process that is already
                    // reaped.
                    pid_ = -1;
                    // A death by signal is reported as a shell does: SIGKILL (9) gives 137, so it
                    // cannot pass for a normal exit with 0.
                    result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                break;
            }
        }
        ::close(pidfd);
        return result;
    }

    // Returns once standard error is closed, normally when the program exits, or at the deadline
    // with what has arrived so far.
    std::string errorText() {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + receiver::testing::kGenerousTimeout;
        while (readSome(err_, text, deadline)) {
        }
        return text;
    }

private:
    // Appends what is available; false at end of stream or deadline.
    static bool readSome(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // Treats a timeout (0) and an error (-1) alike.
        if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    // Standard output not yet split into lines; waitForLine() and waitForExit() both append to it.
    std::string outText_;
    std::vector<std::string> lines_;
};

TEST(ReceiverProgram, BadArgumentsExitWithStatusTwoAndOneLine) {
    for (auto arguments : std::vector<std::vector<std::string>>{
             {"--listen", "nowhere"}, {"--metrics", "big"}, {"--duration"}, {"--frobnicate"}}) {
        SCOPED_TRACE(arguments.front());
        Program program(arguments);
        ASSERT_TRUE(program.running());
        // Read before waiting for the exit, because waitForExit() drains only standard output.
        std::string text = program.errorText();
        EXPECT_EQ(program.waitForExit(), 2);
        ASSERT_FALSE(text.empty());
        // The first newline is also the last character, so the output is exactly one line.
        EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
        EXPECT_NE(text.find("usage: pravex-receiver"), std::string::npos) << text;
    }
}

TEST(ReceiverProgram, ServesASenderAndWritesStatisticsOnTermination) {
    std::string statsPath = ::testing::TempDir() + "/receiver_program_stats.json";
    // Removes a leftover from an earlier run, which could otherwise be mistaken for this run's
    // output.
    std::remove(statsPath.c_str());
    Program program({"--listen", "127.0.0.1:0", "--name", "Program Receiver", "--no-advertise", "--metrics",
                     "1512x982@2@120", "--stats-json", statsPath});
    ASSERT_TRUE(program.running());
    auto listening = program.waitForLine(std::regex(R"(\[Receiver\] Listening on 127\.0\.0\.1:(\d+))"));
    ASSERT_TRUE(listening);
    // Port 0 was requested, so the real port is known only from the printed line.
    auto port = static_cast<std::uint16_t>(std::stoi((*listening)[1]));

    receiver::testing::TestClient client;
    ASSERT_TRUE(client.connect({asio::ip::make_address("127.0.0.1"), port}));
    client.sendHello("Program Sender", 1512, 982);
    auto envelope = client.readEnvelope();
    ASSERT_TRUE(envelope);
    ASSERT_EQ(envelope->type, MessageType::helloAck);
    auto ack = decodeHelloAckPayload(envelope->payload.span());
    ASSERT_TRUE(ack.ok());
    EXPECT_EQ(ack->receiverName, "Program Receiver");
    ASSERT_TRUE(ack->displayMetrics);
    EXPECT_EQ(ack->displayMetrics->pixelWidth, 3024);
    EXPECT_EQ(ack->displayMetrics->refreshRateHz, 120.0);
    // The client can have the ack before the program has logged it, so this waits for the line
    // before sending the signal.
    ASSERT_TRUE(program.waitForLine(std::regex(R"(\[Receiver\] HelloAck sent: accepted=true)")));

    program.signal(SIGTERM);
    // Shows that SIGTERM is handled: dying from it would give 128 + 15 = 143.
    EXPECT_EQ(program.waitForExit(), 0);
    EXPECT_TRUE(client.waitForClose());

    // Opened only after the exit, when the program can no longer be writing it.
    std::ifstream in(statsPath);
    ASSERT_TRUE(in.good());
    auto stats = nlohmann::json::parse(in);
    EXPECT_EQ(stats["connections"], 1);
    EXPECT_EQ(stats["hellosReceived"], 1);
    EXPECT_EQ(stats["senderNames"], nlohmann::json::array({"Program Sender"}));
    std::remove(statsPath.c_str());
}

TEST(ReceiverProgram, DurationEndsTheProgramCleanly) {
    Program program({"--listen", "127.0.0.1:0", "--duration", "0.2"});
    ASSERT_TRUE(program.running());
    // No signal is sent; the program has to end by itself within the timeout.
    EXPECT_EQ(program.waitForExit(), 0);
}

} // namespace
} // namespace pravex::receiver
