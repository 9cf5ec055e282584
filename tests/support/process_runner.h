#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Spawns a program of this build with its standard output and error on pipes (as a service
// manager runs it) and reads what it prints, every wait bounded.
class ProcessRunner {
public:
    ProcessRunner() = default;
    ~ProcessRunner();
    ProcessRunner(const ProcessRunner&) = delete;
    ProcessRunner& operator=(const ProcessRunner&) = delete;

    // `env` entries are set on top of the test's environment; a value of
    // std::nullopt unsets the variable.
    bool spawn(const std::string& program, const std::map<std::string, std::optional<std::string>>& env = {}) {
        return spawn_with_args(program, {}, env);
    }
    bool spawn_with_args(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env = {});
    // Waits until a line containing `needle` has appeared on stdout (or
    // stderr when `on_stderr`), collecting everything read so far.
    bool wait_for_line(const std::string& needle, std::chrono::milliseconds timeout, bool on_stderr = false);
    // The same, until `needle` has appeared on stdout `times` times in all.
    bool wait_for_count(const std::string& needle, std::size_t times, std::chrono::milliseconds timeout);
    void send_signal(int sig);
    // Closes our end of its output pipes, as a reader that went away would.
    void close_output();
    // Exit status, or -1 if it did not exit in time (it is then killed).
    int wait_exit(std::chrono::milliseconds timeout);
    // Everything read so far; call after wait_exit for the whole output.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    pid_t pid() const { return pid_; }

private:
    void pump(std::chrono::milliseconds timeout);
    void resend_if_due();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    int resend_ = 0;  // a stop signal to repeat while waiting (ThreadSanitizer builds only)
    std::chrono::steady_clock::time_point resent_at_;
};

// A program of this build as a shell command's first words: under a cross
// build's emulator where there is one.
std::string program_command(const std::string& program);

// Lines of `text` in order.
std::vector<std::string> split_lines(const std::string& text);
