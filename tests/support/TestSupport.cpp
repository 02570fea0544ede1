/*
 * Helpers for tests that run programs and check files: temporary directories removed with their
 * whole tree, whole-file reads and writes, and child processes started through one fork-and-exec
 * routine. `run` drives a child to its end, feeding its input and collecting both output streams
 * under a deadline, while `Process` keeps a child running with its standard output held for
 * line-by-line reads and stops it with SIGTERM, then SIGKILL. `waitFor` is the polling loop that
 * `stop` and `timeToEndAWait` build on; `timeToEndAWait` reads a thread's state from /proc to
 * learn when a blocking call has begun to wait, then times how long it takes to return after being
 * woken.
 */
#include "TestSupport.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <filesystem>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace hxtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string programPath(const std::string& name) { return std::string(HX_BIN_DIR) + "/" + name; }

std::string fixturePath(const std::string& name) { return std::string(HX_FIXTURE_DIR) + "/" + name; }

// mkdtemp needs a writable, NUL-terminated buffer ending in XXXXXX; TMPDIR is used only when set
// and non-empty. Failure throws, so a constructed TempDir always names a directory it made.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hxtest.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
    path_ = buf.data();
}

TempDir::~TempDir() { removeTree(path_); }

// The first pass stops at the first iteration error. Symlinked directories are skipped so no
// rights change outside the tree, and every error is ignored, so a missing path is not a failure.
void removeTree(const std::string& path) {
    std::error_code ec;
    // Tests make directories read-only to provoke failures; give the owner its rights back.
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // The iterator only visits entries below `path`, so the root needs its rights restored as
    // well.
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
}

// Each byte is the low 8 bits of one mt19937 output, and mt19937 is fully specified by the
// standard, so a given seed and size always give the same string.
std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// Upper-case, two digits per byte: byte 0x3C gives "3C". Reading each byte as unsigned char keeps
// bytes of 0x80 and above from shifting as negative values.
std::string hexText(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("short write to " + path);
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool pathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

namespace {

// The pointers point into `words` and stay valid only while it lives unchanged; the trailing
// nullptr ends the list as execv requires.
std::vector<char*> cStrings(const std::vector<std::string>& words) {
    std::vector<char*> out;
    for (const auto& w : words) out.push_back(const_cast<char*>(w.c_str()));
    out.push_back(nullptr);
    return out;
}

// Forks and execs argv with the given pipes as standard streams (-1: inherit).
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options, int inFd, int outFd, int errFd,
            const std::vector<int>& toClose) {
    // execv does not search PATH, so argv[0] must be a path. Failures in the child show as exit
    // statuses: 126 when chdir fails, 127 when exec fails.
    if (argv.empty()) throw std::invalid_argument("empty argv");
    auto args = cStrings(argv);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The pipe ends carry O_CLOEXEC and close at exec, while their dup2 copies on 0, 1 and 2
        // do not, so the child keeps only its standard streams.
        if (inFd >= 0) dup2(inFd, 0);
        if (outFd >= 0) dup2(outFd, 1);
        if (errFd >= 0) dup2(errFd, 2);
        for (int fd : toClose)
            if (fd > 2) close(fd);
        // Entries with a value are set and entries without one are removed; every other variable
        // is inherited.
        for (const auto& [key, value] : options.env) {
            if (value) setenv(key.c_str(), value->c_str(), 1);
            else unsetenv(key.c_str());
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// A child that exited gives its exit code; one ended by a signal gives -1.
int decodeStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

}  // namespace

// All threads are started before any is joined, so the runs overlap; each thread writes only its
// own slot. An exception escaping runOne ends the whole test program, as with any std::thread.
std::vector<RunResult> runAtOnce(size_t count, const std::function<RunResult(size_t)>& runOne) {
    std::vector<RunResult> results(count);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < count; ++i) runs.emplace_back([&, i] { results[i] = runOne(i); });
    for (std::thread& running : runs) running.join();
    return results;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = spawn(argv, options, in[0], out[1], err[1], {});
    // The parent must drop its copies of the child's ends, or the reads would never see
    // end-of-file after the child exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    RunResult result;
    size_t inputDone = 0;
    int inFd = in[1];
    // With no input, stdin closes at once so the child reads end-of-file. Otherwise it is
    // non-blocking so a partial write cannot stall the loop while the child fills its output
    // pipes.
    if (options.input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    int fds[2] = {out[0], err[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    const auto deadline = Clock::now() + options.timeout;
    int open = 2;
    // The loop lasts until both output pipes reach end-of-file and all input is written. Each poll
    // waits at most one second, and once the deadline passes the child is killed.
    while (open > 0 || inFd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd pfd[3];
        int n = 0;
        for (int fd : fds)
            if (fd >= 0) pfd[n++] = {fd, POLLIN, 0};
        if (inFd >= 0) pfd[n++] = {inFd, POLLOUT, 0};
        if (poll(pfd, n, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (!pfd[i].revents) continue;
            if (pfd[i].fd == inFd) {
                ssize_t w = write(inFd, options.input.data() + inputDone, options.input.size() - inputDone);
                if (w > 0) inputDone += static_cast<size_t>(w);
                // A write error other than EAGAIN counts the input as finished so the loop does
                // not retry it forever.
                if (w < 0 && errno != EAGAIN) inputDone = options.input.size();
                if (inputDone >= options.input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            for (int k = 0; k < 2; ++k) {
                if (pfd[i].fd != fds[k]) continue;
                char buf[4096];
                ssize_t r = read(fds[k], buf, sizeof buf);
                if (r > 0) {
                    sinks[k]->append(buf, static_cast<size_t>(r));
                } else if (r == 0 || errno != EINTR) {
                    close(fds[k]);
                    fds[k] = -1;
                    --open;
                }
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
    if (inFd >= 0) close(inFd);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // A timed-out run reports -1 whatever the killed child's raw status.
    result.status = result.timedOut ? -1 : decodeStatus(raw);
    return result;
}

// Standard input comes from /dev/null (inherited if that open fails), standard output goes to the
// pipe that readLine uses, and standard error is inherited.
Process::Process(const std::vector<std::string>& argv, const RunOptions& options) {
    int out[2];
    if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = spawn(argv, options, devnull, out[1], -1, {});
    close(devnull);
    close(out[1]);
    outFd_ = out[0];
}

Process::~Process() {
    stop();
    if (outFd_ >= 0) close(outFd_);
}

// Once reaped, the status is kept, so later calls never wait on a pid that is gone. A waitpid
// error also returns false but records no status.
bool Process::running() {
    if (status_ || pid_ < 0) return false;
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
        status_ = decodeStatus(raw);
        return false;
    }
    return r == 0;
}

// `buffered_` holds the bytes after the last returned line, and lines come back without their
// newline. On timeout the partial data stay for the next call; after end-of-file a final line with
// no newline is never returned.
std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        if (outFd_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd pfd{outFd_, POLLIN, 0};
        int p = poll(&pfd, 1, static_cast<int>(left));
        if (p < 0 && errno == EINTR) continue;
        if (p <= 0) return std::nullopt;
        char buf[4096];
        ssize_t r = read(outFd_, buf, sizeof buf);
        if (r > 0) {
            buffered_.append(buf, static_cast<size_t>(r));
        } else if (r == 0 || errno != EINTR) {
            close(outFd_);
            outFd_ = -1;
        }
    }
}

// Lines that do not match are consumed and lost, and one deadline covers every line read.
std::optional<std::string> Process::waitForLine(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = readLine(left);
        if (!line) return std::nullopt;
        if (line->find(needle) != std::string::npos) return line;
    }
}

// SIGTERM first, then a check every 10 ms; if the child outlives the timeout it is killed and
// reaped with status -1. An already-reaped child returns its kept status, and without a pid the
// result is -1.
int Process::stop(std::chrono::milliseconds timeout) {
    if (pid_ < 0) return -1;
    if (!status_ && running()) {
        kill(pid_, SIGTERM);
        if (!waitFor([this] { return !running(); }, timeout, std::chrono::milliseconds(10))) {
            kill(pid_, SIGKILL);
            int raw = 0;
            while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
            }
            status_ = -1;
        }
    }
    return status_.value_or(-1);
}

// The condition runs at least once even with a zero timeout, and once more at the deadline, so it
// counts if it turned true during the last sleep.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(interval);
    }
}

// User plus system time of the whole process, every thread included.
std::chrono::microseconds processCpuTime() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto us = [](const timeval& tv) { return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec); };
    return std::chrono::duration_cast<std::chrono::microseconds>(us(ru.ru_utime) + us(ru.ru_stime));
}

// The kernel's thread id, which names the thread's entry under /proc/self/task.
pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool threadIsAsleep(pid_t threadId)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(threadId) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The state follows the command name, which is in parentheses and may hold spaces.
    const std::size_t end = line.rfind(')');
    // Searching for the last ')' finds the end of the name even when it holds spaces: in "1234 (a
    // b) S 1", the state 'S' sits two characters after it. Only 'S' counts as asleep, and an
    // unreadable entry gives false.
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

std::optional<std::chrono::milliseconds> timeToEndAWait(const std::function<void()>& blockingCall,
                                                        const std::function<void()>& wake,
                                                        std::chrono::milliseconds bound)
{
    // callerId is zero until the thread has started, so the sleep check waits for a real id.
    std::atomic<pid_t> callerId{0};
    std::atomic<bool> done{false};
    std::thread caller([&] {
        callerId = currentThreadId();
        blockingCall();
        done = true;
    });
    // If the call returns before it is ever seen asleep, nothing is woken and the result is empty.
    const bool waiting = waitFor([&] { return done || (callerId != 0 && threadIsAsleep(callerId)); }) && !done;
    // Timing starts just before wake(), so the result includes the time wake() itself takes.
    const auto woken = std::chrono::steady_clock::now();
    if (waiting)
        wake();
    const bool returned = waitFor([&] { return done.load(); }, bound, std::chrono::milliseconds(1));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - woken);
    caller.join();
    if (!waiting || !returned)
        return std::nullopt;
    return took;
}

// Standard alphabet with '=' padding, four characters per three bytes. For "M" (0x4D) the group is
// 0x4D0000: its top six bits, 19, give 'T', the next six, 16, give 'Q', and two '=' follow, making
// "TQ==".
std::string base64Encode(const std::string& bytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t at = 0; at < bytes.size(); at += 3) {
        const size_t left = bytes.size() - at;
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 16;
        if (left > 1)
            group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        if (left > 2)
            group |= static_cast<unsigned char>(bytes[at + 2]);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        text += left > 2 ? kAlphabet[group & 63] : '=';
    }
    return text;
}

}  // namespace hxtest
