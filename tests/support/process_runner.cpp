/*
 * Starts a program as a child process with its standard output and error on pipes, and lets a
 * caller wait for what it prints and how it ends. Spawning sets the pid and both descriptors; the
 * waits then loop over pump(), which moves pipe data into two growing strings that the waits
 * search. The text grows only while pump() runs. A value of -1 marks a closed descriptor or a
 * reaped child.
 */
#include "support/process_runner.h"

#include "support/test_config.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

ProcessRunner::~ProcessRunner() {
    // The check matters because pid_ is -1 after a failed fork or a reaped child, and kill() with
    // -1 would signal every process it may reach.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

// True means only that the fork succeeded: a program that cannot be executed shows up later as
// exit status 127.
bool ProcessRunner::spawn_with_args(const std::string& program, const std::vector<std::string>& args,
                                    const std::map<std::string, std::optional<std::string>>& env) {
    std::vector<char*> argv;
    // A cross build's programs run under its emulator, as the test itself does.
    static char emulator[] = OLVARN_EMULATOR;
    if (emulator[0] != '\0') argv.push_back(emulator);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the pipes' own descriptors out of the new program; the dup2 copies on 1
    // and 2 do not inherit the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return false;
    resend_ = 0;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // Applied in the child, so the caller's environment stays as it is. An entry without a
        // value removes the variable, and unlisted ones are inherited.
        for (const auto& [key, value] : env) {
            if (value) {
                ::setenv(key.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(key.c_str());
            }
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    return true;
}

// Takes at most 4096 bytes from each stream per call, so longer output needs several calls.
void ProcessRunner::pump(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        // poll() skips negative descriptors and leaves their revents at 0. A hangup is read too,
        // since the read of 0 bytes is what closes the stream.
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            ::close(fds[i].fd);
            (i == 0 ? out_fd_ : err_fd_) = -1;
        }
    }
}

// Searches all the text gathered so far, so output from before the call matches at once, as does
// part of a line.
bool ProcessRunner::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout, bool on_stderr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string& text = on_stderr ? err_ : out_;
        if (text.find(needle) != std::string::npos) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0)) return false;
        resend_if_due();
        // Short slices let a due signal be resent even while the program is silent.
        pump(std::min(left, std::chrono::milliseconds(50)));
    }
}

bool ProcessRunner::wait_for_count(const std::string& needle, std::size_t times, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t seen = 0;
        // Matches do not overlap: "aa" is counted twice in "aaaa".
        for (auto at = out_.find(needle); at != std::string::npos; at = out_.find(needle, at + needle.size())) ++seen;
        if (seen >= times) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0)) return false;
        resend_if_due();
        pump(std::min(left, std::chrono::milliseconds(50)));
    }
}

void ProcessRunner::close_output() {
    for (int* fd : {&out_fd_, &err_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void ProcessRunner::send_signal(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer a signal is now and then never handled (about 1
    // run in 20 under load, whichever thread it is sent to; the process then
    // waits for good). Both programs treat a repeated stop signal as the
    // first, so the waits below send it again until the process exits.
    resend_ = sig;
    resent_at_ = std::chrono::steady_clock::now();
#endif
}

void ProcessRunner::resend_if_due() {
    if (resend_ == 0 || pid_ <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - resent_at_ < std::chrono::milliseconds(700)) return;
    ::kill(pid_, resend_);
    resent_at_ = now;
}

// Returns the exit status, 128 plus the signal number (143 for SIGTERM, 15), or -1 on timeout or
// without a child.
int ProcessRunner::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Cleared once reaped, as the system may reuse the pid. The pipes are then read to
            // their end, so the last output is kept.
            pid_ = -1;
            while (out_fd_ >= 0 || err_fd_ >= 0) pump(std::chrono::milliseconds(100));
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        resend_if_due();
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        if (out_fd_ >= 0 || err_fd_ >= 0) {
            // Reading while waiting keeps the child from blocking on a full pipe and never
            // exiting.
            pump(std::chrono::milliseconds(10));
        } else {
            ::usleep(10000);
        }
    }
    return -1;
}

// Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string program_command(const std::string& program) {
    const std::string emulator = OLVARN_EMULATOR;
    return emulator.empty() ? program : emulator + " " + program;
}
