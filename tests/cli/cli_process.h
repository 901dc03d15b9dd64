// Runs kestro-cli as a child process with its stdin, stdout and stderr on
// pipes (stdout optionally on a pseudo-terminal), reads its output with
// deadlines and never leaves it running: every wait has a timeout and the
// destructor kills what is still alive.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kestro::test {

using namespace std::chrono_literals;

enum class StdoutKind { Pipe, Terminal };

struct CliOptions {
    // Variables to set ("" value = set empty) and to remove (std::nullopt).
    std::map<std::string, std::optional<std::string>> env;
    StdoutKind stdout_kind = StdoutKind::Pipe;
};

class CliProcess {
public:
    explicit CliProcess(const std::vector<std::string>& args, const CliOptions& o = {}) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (o.stdout_kind == StdoutKind::Pipe) {
            if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        } else {
            out[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (out[0] < 0 || ::grantpt(out[0]) != 0 || ::unlockpt(out[0]) != 0) throw std::runtime_error("pty");
            out[1] = ::open(::ptsname(out[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (out[1] < 0) throw std::runtime_error("pty slave");
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);

        std::vector<std::string> argv_s{KESTRO_CLI_BINARY};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env_s;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv = *e;
            std::string key = kv.substr(0, kv.find('='));
            if (!o.env.contains(key)) env_s.push_back(kv);
        }
        for (const auto& [k, v] : o.env) {
            if (v) env_s.push_back(k + "=" + *v);
        }
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);

        int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
        }
        stdin_ = in[1];
        out_fd_ = out[0];
        err_fd_ = err[0];
        ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
        ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    }

    ~CliProcess() {
        close_stdin();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    void write_stdin(const std::string& s) {
        if (stdin_ >= 0 && ::write(stdin_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) {
            ADD_FAILURE() << "short write to the child's stdin";
        }
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    void signal(int sig) {
        if (pid_ > 0 && !exited_) ::kill(pid_, sig);
    }

    // Reads until `done(stdout, stderr)` holds or the timeout passes.
    bool wait_until(const std::function<bool(const std::string&, const std::string&)>& done,
                    std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (done(out_, err_)) return true;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= 0s) return false;
            if (!read_some(std::min<std::chrono::milliseconds>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(left), 100ms))) {
                // Both streams ended: nothing more can arrive.
                return done(out_, err_);
            }
        }
    }

    // The first stdout line that contains `needle`.
    std::optional<std::string> wait_line(const std::string& needle, std::chrono::milliseconds timeout = 30s) {
        std::optional<std::string> found;
        wait_until(
            [&](const std::string& out, const std::string&) {
                std::size_t start = 0;
                while (true) {
                    std::size_t nl = out.find('\n', start);
                    if (nl == std::string::npos) return false;
                    std::string line = out.substr(start, nl - start);
                    if (line.find(needle) != std::string::npos) {
                        found = line;
                        return true;
                    }
                    start = nl + 1;
                }
            },
            timeout);
        return found;
    }

    // The exit code once the child has ended and its output is read; -1 when
    // it did not end in time (it is then killed), 128+n for signal n.
    int wait_exit(std::chrono::milliseconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exited_) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "kestro-cli did not end in time; stdout:\n" << out_ << "\nstderr:\n" << err_;
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                exited_ = true;
                code_ = -1;
                break;
            }
            read_some(20ms);
        }
        while (read_some(0ms)) {
        }
        return code_;
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // Waits up to `timeout` for output and appends it; false once both
    // streams have ended.
    bool read_some(std::chrono::milliseconds timeout) {
        pollfd fds[2];
        nfds_t n = 0;
        if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
        if (n == 0) return false;
        if (::poll(fds, n, static_cast<int>(timeout.count())) <= 0) return true;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            const bool is_out = fds[i].fd == out_fd_;
            char buf[4096];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                // End of a pipe, or EIO from a terminal whose other end closed.
                ::close(fds[i].fd);
                (is_out ? out_fd_ : err_fd_) = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int stdin_ = -1, out_fd_ = -1, err_fd_ = -1;
    bool exited_ = false;
    int code_ = -1;
    std::string out_, err_;
};

struct CliResult {
    int code = -1;
    std::string out, err;
};

// Runs one command to its end (stdin closed after `input`).
inline CliResult run_cli(const std::vector<std::string>& args, const CliOptions& o = {}, const std::string& input = "",
                         std::chrono::milliseconds timeout = 60s) {
    CliProcess p(args, o);
    if (!input.empty()) p.write_stdin(input);
    p.close_stdin();
    int code = p.wait_exit(timeout);
    return {code, p.out(), p.err()};
}

}  // namespace kestro::test
