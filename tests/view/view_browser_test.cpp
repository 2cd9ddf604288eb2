// corvane view in a real browser: corvane-sim serves a spectrometer, `corvane view` serves the
// page, and headless Chromium (driven over its DevTools protocol on a pipe) loads it. The tests
// read what the page shows (frame counter, canvas pixels, texts) and what the simulated device
// received. Skipped only when no chromium is on PATH.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/corvane.h"

// Connects three processes in a chain and checks each end against the other. Child runs a
// command-line tool and gathers its output on a reader thread, while Browser pairs DevTools
// commands with replies that its own reader thread receives; in both, a mutex and a condition
// variable pass the data to the waiting test. The fixture starts the simulator, then the view on
// the port the simulator printed, then the browser on the URL the view printed, and takes them
// down in reverse. Tests act through page script and poll for the effect, because acquisition runs
// on its own clock. The command-line test at the end needs no browser and judges the tool by exit
// code and output.
extern char** environ;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Searches directory by directory, so an earlier PATH entry wins over an earlier name in the list.
// An empty entry, as in "/usr/bin::/opt", stands for the current directory. The result is empty
// when nothing matches or PATH is unset, and the fixture turns that into a skip.
std::string FindOnPath(const std::vector<std::string>& names) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        for (const auto& name : names) {
            const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    return {};
}

// A child process whose stdout and stderr are collected by a reader thread.
class Child {
public:
    // The reader thread uses this object's mutex and text, so it has to be joined before the
    // members are destroyed; Kill does that even when the process has already been reaped.
    ~Child() { Kill(); }

    // Expects args[0] to be a path, because posix_spawn does not search PATH. An ASSERT or FAIL in
    // here returns from this function alone, so a caller notices a failed start through its next
    // WaitFor or Stop.
    void Start(const std::vector<std::string>& args) {
        int out[2];
        // Both ends are close-on-exec so that no other process started later inherits them. The
        // copies that dup2 makes on the child's stdout and stderr lack the flag and survive the
        // exec.
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        // posix_spawn takes non-const char pointers, so the pointers go into a private copy of the
        // arguments, which has to outlive the spawn call.
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its write end. While it stayed open, read would never report end
        // of file after the child's exit and joining the reader would block forever.
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            pid_ = -1;
            FAIL() << "cannot start " << args[0] << ": " << std::strerror(rc);
        }
        // The thread owns the read end and closes it at end of file. The pipe is drained all the
        // time, so a talkative child does not stall on a full pipe while a test is busy elsewhere.
        reader_ = std::thread([this, fd = out[0]] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                text_.append(buffer, static_cast<std::size_t>(n));
                grew_.notify_all();
            }
            close(fd);
        });
    }

    // Waits until the output matches `pattern`; returns the first match's group 1 (or the match).
    std::optional<std::string> WaitFor(const std::string& pattern, std::chrono::milliseconds timeout) {
        const std::regex re(pattern);
        std::unique_lock lock(mutex_);
        std::smatch m;
        // The search covers all text gathered since the start, so a line printed before this call
        // is found as well, and nothing is consumed: the same pattern matches again next time.
        const bool found = grew_.wait_for(lock, timeout, [&] { return std::regex_search(text_, m, re); });
        if (!found) return std::nullopt;
        // The match refers into text_, so the string is copied out while the lock is still held;
        // the reader could otherwise append and move the text.
        return m.size() > 1 ? m[1].str() : m[0].str();
    }

    std::string Output() {
        std::lock_guard lock(mutex_);
        return text_;
    }

    // Sends `signal` and waits up to `timeout` for the exit; returns the wait status, or nullopt
    // when the process is still running (it is then killed).
    std::optional<int> Stop(int signal, std::chrono::milliseconds timeout) {
        // Nothing is running, either because the start failed or because an earlier Stop or Kill
        // reaped the process. This lets TearDown stop a child that the test has already stopped.
        if (pid_ <= 0) return std::nullopt;
        kill(pid_, signal);
        const auto deadline = Clock::now() + timeout;
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs. Once it has exited, this
        // call also reaps it, so the pid must not be signalled afterwards; setting pid_ to -1
        // below ensures that.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                Kill();
                return std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
        // Joining waits for end of file on the pipe, so Output() called after Stop holds
        // everything up to the last line printed during shutdown.
        if (reader_.joinable()) reader_.join();
        return status;
    }

    // Can be called repeatedly: the pid is cleared after reaping and the thread is joined once.
    // SIGKILL cannot be caught, which is why the waitpid here may block without a deadline.
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
    }

private:
    // -1 means there is no process to signal or reap.
    pid_t pid_ = -1;
    std::thread reader_;
    // Guards text_, which the reader appends to while the test thread searches or copies it.
    std::mutex mutex_;
    std::condition_variable grew_;
    std::string text_;
};

// Headless Chromium driven through the DevTools protocol on the pipe pair it reads on descriptor
// 3 and writes on descriptor 4 (NUL-terminated JSON messages).
class Browser {
public:
    ~Browser() { Close(); }

    // Spawns the browser, starts the reader and then attaches to its page. The order matters: Send
    // gets its answers from the reader, and commands for the page need the session id obtained
    // last.
    void Start(const std::string& executable, const std::string& profileDir, const std::string& logFile) {
        int toBrowser[2], fromBrowser[2];
        ASSERT_EQ(pipe2(toBrowser, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(fromBrowser, O_CLOEXEC), 0);
        // Out of the way of the descriptors the child's end must land on.
        const int childIn = fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10),
                  childOut = fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
        close(toBrowser[0]);
        close(fromBrowser[1]);
        // Browser chatter goes to a file rather than a pipe, so it needs no second reader thread.
        const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&actions, childIn, 3);
        posix_spawn_file_actions_adddup2(&actions, childOut, 4);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group: all its processes end with it
        // Group 0 makes the child leader of a new group whose id equals its pid. Close relies on
        // this when it signals -pid_.
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<std::string> args{executable,
                                      "--headless=new",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--disable-dev-shm-usage",
                                      "--window-size=1200,800",
                                      "--remote-debugging-pipe",
                                      "--user-data-dir=" + profileDir};
        if (geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to run as root
        // Gives the browser a page from the start, for the target search below to find; the
        // fixture navigates it to the view later.
        args.push_back("about:blank");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, executable.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // The child has its own copies on 3 and 4. Keeping childOut open here would hide the
        // browser's exit from the reader, which recognises it by end of file.
        close(childIn);
        close(childOut);
        if (log >= 0) close(log);
        if (rc != 0) {
            pid_ = -1;
            close(toBrowser[1]);
            close(fromBrowser[0]);
            FAIL() << "cannot start " << executable << ": " << std::strerror(rc);
        }
        out_ = toBrowser[1];
        reader_ = std::thread([this, fd = fromBrowser[0]] { ReadMessages(fd); });

        // The page target of the start URL, attached in flat mode (commands carry its session id).
        const auto deadline = Clock::now() + 20s;
        std::string target;
        // The pipe may answer before the first page exists, so an empty list is asked for again
        // every 100 ms. These calls pass false for onPage because there is no session yet.
        while (target.empty() && Clock::now() < deadline) {
            const json targets = Send("Target.getTargets", json::object(), false);
            for (const auto& t : targets.value("targetInfos", json::array()))
                if (t.value("type", "") == "page") target = t.value("targetId", "");
            if (target.empty()) std::this_thread::sleep_for(100ms);
        }
        ASSERT_FALSE(target.empty()) << "no page target in the browser";
        session_ =
            Send("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, false).value("sessionId", "");
        ASSERT_FALSE(session_.empty());
    }

    // Sends a command and waits for its answer (its "result"); a protocol error fails the test.
    json Send(const std::string& method, const json& params, bool onPage = true) {
        int id;
        {
            std::lock_guard lock(mutex_);
            // The id ties an answer to its command. Replies share the pipe with events, so the
            // order of arrival alone would not identify them.
            id = ++lastId_;
        }
        json message{{"id", id}, {"method", method}, {"params", params}};
        if (onPage) message["sessionId"] = session_;
        std::string text = message.dump();
        // The NUL ends the message and belongs to the bytes to send: text.size() includes it, so
        // the loop below writes it too.
        text.push_back('\0');
        // write may accept only part of a long message; done counts the bytes already accepted and
        // the next round continues from there.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = write(out_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Recorded as a non-fatal failure, since a function that returns a value cannot
                // use ASSERT. The caller carries on with an empty object, from which value()
                // yields its defaults.
                ADD_FAILURE() << "the browser's pipe is closed";
                return json::object();
            }
            done += static_cast<std::size_t>(n);
        }
        std::unique_lock lock(mutex_);
        // Also wakes when the browser's pipe ends, so a crash is reported at once rather than
        // after 30 seconds. The lock is released while waiting, which lets the reader store the
        // reply.
        if (!arrived_.wait_for(lock, 30s, [&] { return replies_.count(id) > 0 || closed_; })) {
            ADD_FAILURE() << method << ": no answer from the browser";
            return json::object();
        }
        // Looks for the reply before blaming the exit: an answer that arrived just ahead of the
        // end of the pipe still counts.
        if (!replies_.count(id)) {
            ADD_FAILURE() << method << ": the browser went away";
            return json::object();
        }
        json reply = std::move(replies_[id]);
        replies_.erase(id);
        if (reply.contains("error")) {
            ADD_FAILURE() << method << ": " << reply["error"].dump();
            return json::object();
        }
        return reply.value("result", json::object());
    }

    // Evaluates a JavaScript expression in the page (promises awaited) and returns its value.
    json Eval(const std::string& expression) {
        const json r =
            Send("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
        if (r.contains("exceptionDetails")) {
            ADD_FAILURE() << "page script failed: " << expression << "\n" << r["exceptionDetails"].dump();
            return nullptr;
        }
        // An expression whose value is undefined comes back without a "value" member and yields
        // JSON null. This is why scripts run for their effect end in "; true".
        return r.contains("result") ? r["result"].value("value", json()) : json();
    }

    // Polls `expression` until it is true; false after `timeout`.
    bool WaitUntil(const std::string& expression, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // Compares with JSON true, so a truthy object or number does not count and expressions
            // must produce a real boolean, if need be with "!!". The expression must also not
            // throw while the page is still loading, because Eval records that as a test failure.
            if (Eval(expression) == json(true)) return true;
            // Checked after the evaluation, so the expression runs at least once even with a zero
            // timeout. The deadline does not interrupt an Eval in progress, which can itself take
            // up to Send's 30 seconds.
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
    }

    // Asks the browser to quit, gives it 5 seconds, then kills its process group. Every step tests
    // its own state first, so a second call, such as TearDown after a test that closed the browser
    // itself, does nothing.
    void Close() {
        if (pid_ > 0) {
            {
                std::lock_guard lock(mutex_);
                if (!closed_) {
                    // Written directly rather than through Send, which would wait for an answer
                    // and record a failure if the browser quit without one. Nobody waits for this
                    // id.
                    std::string text = json{{"id", 999999}, {"method", "Browser.close"}}.dump();
                    text.push_back('\0');
                    if (write(out_, text.data(), text.size()) < 0) {}
                }
            }
            const auto deadline = Clock::now() + 5s;
            while (waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (Clock::now() >= deadline) {
                    kill(-pid_, SIGKILL);
                    waitpid(pid_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
            kill(-pid_, SIGKILL);  // helpers of the browser that outlived it
            pid_ = -1;
        }
        // Comes after the group kill: a helper process still holding the write end of the other
        // pipe would keep the reader from seeing end of file, and the join below would hang.
        if (out_ >= 0) {
            close(out_);
            out_ = -1;
        }
        if (reader_.joinable()) reader_.join();
    }

private:
    // Runs on the reader thread and owns fd. Data arrives in arbitrary pieces, so one read may
    // hold several messages or part of one; pending keeps the unfinished tail until its NUL
    // arrives.
    void ReadMessages(int fd) {
        std::string pending;
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\0')) != std::string::npos;) {
                // With exceptions turned off, bad JSON gives a discarded value that fails
                // is_object() below and is dropped. An exception escaping this thread would end
                // the whole test program.
                json message = json::parse(pending.substr(0, end), nullptr, false);
                pending.erase(0, end + 1);
                // Events carry no id and are ignored; the tests poll the page instead of listening
                // for them.
                if (message.is_object() && message.contains("id") && message["id"].is_number_integer()) {
                    const int id = message["id"].get<int>();
                    std::lock_guard lock(mutex_);
                    replies_[id] = std::move(message);
                    arrived_.notify_all();
                } else if (message.is_object() && message.contains("error")) {
                    std::fprintf(stderr, "browser: %s\n", message.dump().c_str());
                }
            }
        }
        close(fd);
        std::lock_guard lock(mutex_);
        // Set under the lock before notifying, so a Send that is about to wait cannot miss it.
        // Without it, commands pending at the browser's exit would run into their full timeout.
        closed_ = true;
        arrived_.notify_all();
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::thread reader_;
    // Guards replies_, lastId_ and closed_. session_ needs no guard because the reader never
    // touches it.
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<int, json> replies_;
    int lastId_ = 0;
    bool closed_ = false;
    std::string session_;
};

// Gives upper-case pairs separated by single spaces: the bytes 0x01 and 0xAB become "01 AB". The
// four-character buffer just fits a space, two digits and the terminating NUL. Zero bytes give an
// empty string.
std::string Hex(const uint8_t* bytes, std::size_t count) {
    std::string out;
    char two[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
        out += two;
    }
    return out;
}

// Each character adds six bits, and a byte is taken from the top as soon as eight are present. For
// "iVBO" the values are 34, 21, 1 and 14: after two characters 12 bits are held, the upper eight
// are 0x89 and four remain; the next two complete 0x50 and 0x4E. Padding and line breaks are
// skipped, and leftover bits at the end are dropped.
std::string DecodeBase64(const std::string& text) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            continue;
        // Old bits shift out of the top of the 32-bit value harmlessly, as at most 12 of the
        // lowest bits are still in use.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        if ((count += 6) >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// Pixels of the plot's line colour (#1f6fd1) on the page's canvas.
constexpr const char* kLinePixels = R"((() => {
  const c = document.getElementById("plot");
  const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
  let n = 0;
  for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 150 && d[i] < 120 && d[i + 2] - d[i] > 80) ++n;
  return n;
})())";

// Gives each test its own work directory, simulator, view and browser, so settings changed or
// processes stopped by one test do not reach the next.
class ViewInBrowser : public ::testing::Test {
protected:
    // googletest calls TearDown even after a skip or a failed assertion in here, so this may stop
    // at any point and TearDown has to cope with whatever was started.
    void SetUp() override {
        chromium_ = FindOnPath({"chromium", "chromium-browser"});
        if (chromium_.empty())
            GTEST_SKIP() << "chromium is not on PATH: the live view is not tested in a browser "
                            "(scripts/setup-deps.sh installs Debian's chromium)";
        char dir[] = "/tmp/corvane-view-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        workDir_ = dir;

        // CORVANE_VIEW_COMMAND (words) and CORVANE_VIEW_PORT: another build of the tool, such as the
        // Windows one under wine, on a spectrometer served by someone else. Only what the page shows
        // is checked then (ViewInBrowser.PlotUpdatesAsSpectraArriveOnBothAxes).
        std::vector<std::string> tool{CORVANE_TOOL};
        const char* command = std::getenv("CORVANE_VIEW_COMMAND");
        if (command != nullptr && *command != '\0') {
            std::istringstream words(command);
            tool.clear();
            for (std::string word; words >> word;) tool.push_back(word);
            // A bare program name is resolved here because Child does not search PATH. In "wine
            // /opt/corvane.exe" just the first word is looked up; the second stays an ordinary
            // argument.
            if (tool.front().find('/') == std::string::npos) tool.front() = FindOnPath({tool.front()});
            ASSERT_FALSE(tool.front().empty()) << command;
            const char* port = std::getenv("CORVANE_VIEW_PORT");
            ASSERT_TRUE(port != nullptr && *port != '\0') << "CORVANE_VIEW_COMMAND needs CORVANE_VIEW_PORT";
            port_ = port;
        } else {
            // --verbose: the simulator prints every request it receives.
            simArgs_ = {CORVANE_SIM_TOOL, "--verbose"};
            if (overLink_) simArgs_.insert(simArgs_.end(), {"--link-dir", workDir_});
            sim_.Start(simArgs_);
            // The port name differs from run to run and is therefore taken from the simulator's
            // own output. In link mode the name captured is the link's path, which stays the same
            // when another simulator takes over.
            const auto port = sim_.WaitFor(overLink_ ? R"(VX640 \S+ .* link (\S+))" : R"(VX640 (\S+))", 10s);
            ASSERT_TRUE(port) << sim_.Output();
            port_ = *port;
            ASSERT_TRUE(sim_.WaitFor("serving", 10s));
        }

        // Port 0 lets the system choose a free one, so parallel runs do not collide; the port
        // chosen is read from the URL the view prints.
        tool.insert(tool.end(), {"view", port_, "--listen", "127.0.0.1:0"});
        view_.Start(tool);
        // The closing slash is part of the pattern, so output that has arrived only as far as the
        // middle of the port number does not match yet.
        const auto url = view_.WaitFor(R"((http://127\.0\.0\.1:[0-9]+/))", 20s);
        ASSERT_TRUE(url) << view_.Output();
        url_ = *url;

        browser_.Start(chromium_, workDir_ + "/profile", workDir_ + "/chromium.log");
        // A fatal failure inside Start leaves only Start, so it has to be checked here before
        // commands are sent to a browser that may not be there.
        if (HasFatalFailure()) return;
        browser_.Send("Page.navigate", {{"url", url_}});
        // Testing window.corvaneView first keeps the expression from throwing while about:blank or
        // a half-loaded page is still in place. After this, tests may use corvaneView directly.
        ASSERT_TRUE(browser_.WaitUntil("!!(window.corvaneView && corvaneView.state)", 20s)) << view_.Output();
    }

    // The view is stopped while the simulator still runs, so it can finish with a device that
    // answers. The directory goes last, because the browser keeps its profile and log in it. Stops
    // that find nothing running have no effect.
    void TearDown() override {
        browser_.Close();
        view_.Stop(SIGINT, 10s);
        sim_.Stop(SIGTERM, 10s);
        if (!workDir_.empty()) std::filesystem::remove_all(workDir_);
    }

    int FramesDrawn() { return browser_.Eval("corvaneView.framesDrawn").get<int>(); }

    // Fills in the settings form and presses Apply, as a user would.
    void ApplyInPage(const std::string& milliseconds, const std::string& averaging) {
        // The values are pasted between single quotes in the script, so they must not contain
        // quotes or backslashes. The message is cleared before the click so that a later wait sees
        // the answer to this request and not an earlier one.
        browser_.Eval("document.getElementById('integration').value = '" + milliseconds +
                      "';"
                      "document.getElementById('averaging').value = '" +
                      averaging +
                      "';"
                      "document.getElementById('message').textContent = '';"
                      "document.getElementById('apply').click(); true");
    }

    bool overLink_ = false;  // the view opens the simulator's link, which a new simulator takes over
    // Kept so that a test can start a second simulator with exactly the same arguments.
    std::vector<std::string> simArgs_;
    std::string chromium_, workDir_, port_, url_;
    Child sim_, view_;
    Browser browser_;
};

TEST_F(ViewInBrowser, PlotUpdatesAsSpectraArriveOnBothAxes) {
    ASSERT_TRUE(browser_.WaitUntil("corvaneView.framesDrawn >= 1", 20s));
    const int first = FramesDrawn();
    // Counts from the number seen now, so frames drawn before the test looked cannot satisfy the
    // wait: with first = 4 the page has to reach 9.
    ASSERT_TRUE(browser_.WaitUntil("corvaneView.framesDrawn >= " + std::to_string(first + 5), 20s))
        << "the plot stopped at " << FramesDrawn() << " frames";
    // The colour test accepts the line's own 31, 111, 209 and slightly blended edges: one fifth
    // white gives red 76 and blue 218, which still counts. An even blend has red 143 and does not,
    // nor does any grey, whose red and blue are equal.
    EXPECT_GT(browser_.Eval(kLinePixels).get<int>(), 500) << "no spectrum line on the canvas";
    // The counter on the page is the one the script keeps (read in one go: the page moves on).
    EXPECT_EQ(browser_.Eval("document.getElementById('frames').textContent === String(corvaneView.framesDrawn)"),
              json(true));
    // The simulated spectrometer is calibrated: wavelengths first, pixels on request.
    EXPECT_TRUE(browser_.WaitUntil("/ nm$/.test(document.getElementById('peak').textContent)", 10s));
    EXPECT_TRUE(
        browser_.WaitUntil("/^[0-9.]+$/.test(document.getElementById('rate').textContent) && "
                           "Number(document.getElementById('rate').textContent) > 0",
                           10s));

    const std::string screenshot = std::string(VIEW_ARTIFACT_DIR) + "/view_screenshot.png";
    const json shot = browser_.Send("Page.captureScreenshot", {{"format", "png"}});
    ASSERT_TRUE(shot.contains("data"));
    // Base64 of a PNG starts with the encoded signature.
    EXPECT_EQ(shot["data"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u);
    std::ofstream(screenshot, std::ios::binary)
        << DecodeBase64(shot["data"].get<std::string>());  // for a person to look at

    // Assigning a select's value from script fires no event, so the change event is dispatched by
    // hand for the page to react as it would to a user.
    browser_.Eval(
        "const a = document.getElementById('axis'); a.value = 'pixel'; a.dispatchEvent(new Event('change')); true");
    EXPECT_TRUE(browser_.WaitUntil("/ at pixel [0-9]+$/.test(document.getElementById('peak').textContent)", 10s))
        << browser_.Eval("document.getElementById('peak').textContent").dump();
    EXPECT_GT(browser_.Eval(kLinePixels).get<int>(), 500);
}

TEST_F(ViewInBrowser, IntegrationTimeFromThePageReachesTheDevice) {
    ASSERT_TRUE(browser_.WaitUntil("corvaneView.framesDrawn >= 1", 20s));
    ApplyInPage("25", "3");
    // Waits for any final message, not just for success, so that a refusal shows its text in the
    // comparison below instead of a bare timeout.
    ASSERT_TRUE(
        browser_.WaitUntil("!['', 'Applying\u2026'].includes(document.getElementById('message').textContent)", 20s));
    ASSERT_EQ(browser_.Eval("document.getElementById('message').textContent").get<std::string>(),
              "Applied 25 ms \u00d7 3.");
    EXPECT_EQ(browser_.Eval("document.getElementById('settings').textContent").get<std::string>(), "25 ms \u00d7 3");
    // Spectra taken with the old settings may still be on the page after the confirmation, so this
    // waits for one that carries 25 ms, that is 25000 microseconds, and 3 averages.
    ASSERT_TRUE(
        browser_.WaitUntil("corvaneView.spectrum.integration_time_us === 25000 && "
                           "corvaneView.spectrum.average_times === 3",
                           20s));

    // The acquisition requests the simulated device received carry the new values.
    uint8_t frame[32];
    size_t count = 0;
    // The library builds the expected request itself, and its hex form is then looked for in the
    // simulator's --verbose output. The comparison thus covers the bytes that arrived,
    // independently of what the page claims.
    ASSERT_EQ(VX640_ProtocolAcquire(1, 25000, 3, frame, sizeof frame, &count), VX640NET_OK);
    EXPECT_TRUE(sim_.WaitFor("vx640-0 <- " + Hex(frame, count), 10s)) << "no acquisition at 25 ms x 3";

    // The device stored them: read back once the view has released it.
    const auto status = view_.Stop(SIGINT, 10s);
    ASSERT_TRUE(status);
    int64_t manager = 0, device = 0, integrationTime = 0;
    int32_t averageTimes = 0;
    ASSERT_EQ(VX640Net_ManagerCreate(&manager), VX640NET_OK);
    ASSERT_EQ(VX640Net_ManagerConnect(manager, VX640NET_PROTOCOL_VX640, port_.c_str(), nullptr, 0, &device),
              VX640NET_OK);
    EXPECT_EQ(VX640_GetIntegrationTime(device, &integrationTime), VX640NET_OK);
    EXPECT_EQ(VX640_GetAverageTimes(device, &averageTimes), VX640NET_OK);
    EXPECT_EQ(integrationTime, 25000);
    EXPECT_EQ(averageTimes, 3);
    VX640Net_ManagerDestroy(manager);
}

// A spectrum with samples at the sensor's full scale (16 bits here) is marked on the page, and the
// mark goes with the saturation.
TEST_F(ViewInBrowser, SaturationIsShownWhileItLasts) {
    ASSERT_TRUE(browser_.WaitUntil("corvaneView.framesDrawn >= 1", 20s));
    EXPECT_EQ(browser_.Eval("document.getElementById('saturation').hidden"), json(true));
    ApplyInPage("200", "1");
    // Time and mark are tested in a single expression, so both describe the same moment. Otherwise
    // a mark could be credited to a spectrum that is not the 200 ms one.
    EXPECT_TRUE(
        browser_.WaitUntil("corvaneView.spectrum.integration_time_us === 200000 && "
                           "!document.getElementById('saturation').hidden && "
                           "/^Saturated: [0-9]+ pixels? (is|are) at full scale \\(65535 counts\\)/.test("
                           "document.getElementById('saturation').textContent)",
                           20s))
        << browser_.Eval("document.getElementById('saturation').textContent").dump();
    ApplyInPage("10", "1");
    EXPECT_TRUE(
        browser_.WaitUntil("corvaneView.spectrum.integration_time_us === 10000 && "
                           "document.getElementById('saturation').hidden",
                           20s));
}

TEST_F(ViewInBrowser, InvalidSettingsAreRefusedAndChangeNothing) {
    // The settings are taken from the server rather than the form, and compared as a whole after
    // all the refusals, so a change to any member would show.
    const json before = browser_.Eval("fetch('api/state').then(r => r.json()).then(s => s.settings)");
    struct Case {
        const char* body;
        const char* contentType;
        int status;
    };
    const Case cases[] = {
        {R"({"integration_time_us": 1})", "application/json", 400},            // below the sensor's minimum
        {R"({"integration_time_us": 99999999999})", "application/json", 400},  // above its maximum
        {R"({"integration_time_us": 2500.5})", "application/json", 400},       // not whole microseconds
        {R"({"integration_time_us": "20000"})", "application/json", 400},      // text
        {R"({"average_times": 0})", "application/json", 400},
        {R"({"average_times": 129})", "application/json", 400},
        {R"({"exposure": 20000})", "application/json", 400},  // unknown member
        {R"([20000, 2])", "application/json", 400},
        {R"({"integration_time_us": 20000)", "application/json", 400},  // malformed
        {R"({"integration_time_us": 20000})", "text/plain", 415},       // what a foreign page could send
    };
    for (const auto& c : cases) {
        // dump() turns the body into a quoted JavaScript string: {"average_times": 0} becomes
        // "{\"average_times\": 0}". The server thus receives the text exactly as listed, including
        // the malformed case, which JSON.stringify could not produce.
        const json r = browser_.Eval(std::string("fetch('api/settings', {method: 'POST', headers: {'Content-Type': '") +
                                     c.contentType + "'}, body: " + json(c.body).dump() +
                                     "}).then(async r => ({status: r.status, body: await r.json()}))");
        EXPECT_EQ(r.value("status", 0), c.status) << c.body;
        EXPECT_FALSE(r["body"].value("error", "").empty()) << c.body;
    }
    EXPECT_EQ(browser_.Eval("fetch('api/state').then(r => r.json()).then(s => s.settings)"), before);

    // The form shows the refusal of an out-of-range value without touching the device, in the
    // field's own unit.
    ApplyInPage("0.001", "1");
    EXPECT_TRUE(
        browser_.WaitUntil("document.getElementById('message').className === 'error' && "
                           "/from 0\\.108 ms to 65535 ms/.test(document.getElementById('message').textContent)",
                           10s))
        << browser_.Eval("document.getElementById('message').textContent").dump();
}

TEST_F(ViewInBrowser, PauseHoldsTheSpectrumThatTheCsvDownloadHolds) {
    ASSERT_TRUE(browser_.WaitUntil("corvaneView.framesDrawn >= 2", 20s));
    browser_.Eval("document.getElementById('pause').click(); true");
    ASSERT_TRUE(
        browser_.WaitUntil("corvaneView.state.paused && !corvaneView.state.running && "
                           "document.getElementById('pause').textContent === 'Resume'",
                           10s));
    // Stopped at the reply: the last spectrum published is the one the page ends on.
    const int64_t last = browser_.Eval("corvaneView.state.sequence").get<int64_t>();
    // The page may still be fetching when the pause is confirmed, so it is first allowed to catch
    // up with the server's last sequence number. Only then does an unchanged number one second
    // later show that the pause holds.
    ASSERT_TRUE(browser_.WaitUntil("corvaneView.spectrum.sequence === " + std::to_string(last), 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(browser_.Eval("corvaneView.spectrum.sequence").get<int64_t>(), last);

    // The download is the spectrum on the screen: one row per pixel, the same values.
    const json csv = browser_.Eval("fetch(document.getElementById('csv').href).then(r => r.text())");
    ASSERT_TRUE(csv.is_string());
    std::istringstream lines(csv.get<std::string>());
    std::string header;
    // Stops at the first line that does not begin with "# " and leaves it in header, so the stream
    // then stands at the first data row.
    while (std::getline(lines, header) && header.rfind("# ", 0) == 0) {  // "# key: value" facts first
    }
    EXPECT_EQ(header, "pixel,wavelength_nm,raw_counts,intensity_counts");  // as corvane read --csv
    const json values = browser_.Eval("corvaneView.spectrum.values");
    std::size_t rows = 0;
    for (std::string line; std::getline(lines, line); ++rows) {
        // Guards the index into values below, should the download have more rows than the screen
        // has samples.
        ASSERT_LT(rows, values.size());
        const auto lastComma = line.rfind(',');
        EXPECT_EQ(line.substr(0, line.find(',')), std::to_string(rows));
        // Compares the last column, the intensity. In a row such as "0,350.1,1200,1180" the first
        // field must be row number 0 and the last, 1180, must equal values[0].
        EXPECT_EQ(std::stoll(line.substr(lastComma + 1)), values[rows].get<int64_t>()) << "row " << rows;
    }
    EXPECT_EQ(rows, values.size());
    // Without this, a download and a page shortened in the same way would still agree with each
    // other.
    EXPECT_EQ(rows, browser_.Eval("corvaneView.state.sensor.pixels").get<std::size_t>());

    browser_.Eval("document.getElementById('pause').click(); true");
    EXPECT_TRUE(browser_.WaitUntil("corvaneView.spectrum.sequence > " + std::to_string(last), 20s));
    // Resumed, and the page says so while spectra keep coming (the reply to the resume included).
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(browser_.Eval("document.getElementById('state').textContent"), json("acquiring"));
    EXPECT_EQ(browser_.Eval("document.getElementById('pause').textContent"), json("Pause"));
}

TEST_F(ViewInBrowser, CtrlCWithThePageOpenStopsAndReleasesTheDevice) {
    ASSERT_TRUE(browser_.WaitUntil("corvaneView.framesDrawn >= 2", 20s));
    const auto status = view_.Stop(SIGINT, 10s);
    ASSERT_TRUE(status) << "corvane view did not end after Ctrl-C:\n" << view_.Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << view_.Output();
    EXPECT_NE(view_.Output().find("corvane view: stopped"), std::string::npos) << view_.Output();
    // The loaded script keeps running in the browser after its server has gone, so the page can
    // still be questioned and has to report the loss itself.
    EXPECT_TRUE(browser_.WaitUntil("document.getElementById('message').textContent.includes('lost')", 10s));

    // The port is free again: another host connects at once.
    int64_t manager = 0, device = 0;
    ASSERT_EQ(VX640Net_ManagerCreate(&manager), VX640NET_OK);
    // Connecting through the library from the test process shows that the view let go of the port,
    // beyond just saying that it stopped.
    EXPECT_EQ(VX640Net_ManagerConnect(manager, VX640NET_PROTOCOL_VX640, port_.c_str(), nullptr, 0, &device),
              VX640NET_OK);
    VX640Net_ManagerDestroy(manager);
}

TEST_F(ViewInBrowser, ADeviceThatGoesAwayIsReportedOnThePage) {
    ASSERT_TRUE(browser_.WaitUntil("corvaneView.framesDrawn >= 1", 20s));
    // The returned optional is tested for presence: the simulator has to exit within the limit,
    // but its exit code does not matter here.
    ASSERT_TRUE(sim_.Stop(SIGTERM, 10s));  // the simulator hangs up its terminals, as an unplugged cable
    EXPECT_TRUE(browser_.WaitUntil(
        "document.getElementById('message').textContent.includes('is disconnected') && "
        "!corvaneView.state.running && document.getElementById('state').textContent === 'disconnected'",
        30s))
        << browser_.Eval("document.getElementById('message').textContent").dump();
    // The page stays served, and Ctrl-C still ends the view cleanly.
    EXPECT_EQ(browser_.Eval("fetch('api/state').then(r => r.status)"), json(200));
    const auto status = view_.Stop(SIGINT, 10s);
    ASSERT_TRUE(status) << view_.Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << view_.Output();
}

class ViewInBrowserOnALink : public ViewInBrowser {
protected:
    // Set in the constructor because SetUp reads it, and SetUp runs after construction.
    ViewInBrowserOnALink() { overLink_ = true; }
};

// The simulator goes away with its terminals (an unplugged cable) and a new one serves the same
// instrument behind the same path: the page says so, then shows live spectra again, untouched.
TEST_F(ViewInBrowserOnALink, UnplugAndReplugReconnectsByItself) {
    // Confirms that the view was given the link inside the work directory. A terminal name of the
    // first simulator's own would not lead to the second one.
    ASSERT_NE(port_.find(workDir_), std::string::npos) << port_;
    ASSERT_TRUE(browser_.WaitUntil("corvaneView.framesDrawn >= 1", 20s));
    ASSERT_TRUE(sim_.Stop(SIGTERM, 10s));
    EXPECT_TRUE(
        browser_.WaitUntil("document.getElementById('message').textContent.includes('is disconnected') && "
                           "document.getElementById('state').textContent === 'disconnected'",
                           30s))
        << browser_.Eval("document.getElementById('message').textContent").dump();
    // Read after the disconnection was shown, so the three further frames awaited below have to
    // come from the new simulator.
    const int frames = FramesDrawn();

    Child replugged;
    replugged.Start(simArgs_);
    ASSERT_TRUE(replugged.WaitFor("serving", 10s)) << replugged.Output();
    EXPECT_TRUE(
        browser_.WaitUntil("document.getElementById('state').textContent === 'acquiring' && "
                           "document.getElementById('message').textContent === ''",
                           30s))
        << browser_.Eval("document.getElementById('message').textContent").dump() << "\n"
        << view_.Output();
    EXPECT_TRUE(browser_.WaitUntil("corvaneView.framesDrawn >= " + std::to_string(frames + 3), 20s));
    EXPECT_NE(view_.Output().find("VX640SIM0001 is back on " + port_), std::string::npos) << view_.Output();
    // replugged is local and would be killed on leaving this function, before TearDown runs. The
    // usual shutdown order is therefore carried out here, and TearDown then finds the browser and
    // the view already stopped.
    browser_.Close();
    view_.Stop(SIGINT, 10s);
    replugged.Stop(SIGTERM, 10s);
}

// Listen addresses the view refuses before it touches the device (the device path does not exist).
TEST(ViewCommandLine, RefusesAddressesItMustNotOrCannotServe) {
    // A port that is taken.
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    // The address was bound with port 0, so the system picked the port; getsockname reads back
    // which one. The socket stays open until every case has run, which keeps the port taken.
    socklen_t length = sizeof a;
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const std::string inUse = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    struct Case {
        std::string listen;
        int exitCode;
        std::string message;
    };
    const Case cases[] = {
        {"0.0.0.0:8640", 2, "not a loopback address"},
        {"192.0.2.1:8640", 2, "not a loopback address"},
        {"example.com:8640", 2, "must be an IP address or localhost"},
        {"127.0.0.1", 2, "expected HOST:PORT"},
        {"127.0.0.1:65536", 2, "from 0 to 65535"},
        {inUse, 6, "cannot listen on " + inUse},
    };
    for (const auto& c : cases) {
        Child view;
        // The device path serves as a marker: if the tool tried the device first, its error output
        // would be expected to name the path, and the last check in this loop looks for that.
        view.Start({CORVANE_TOOL, "view", "/dev/corvane-no-such-port", "--listen", c.listen});
        // Stop also joins the reader, so the output checked below is complete.
        const auto status = view.Stop(0, 10s);  // signal 0: only waits
        ASSERT_TRUE(status) << c.listen;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.exitCode) << c.listen << "\n" << view.Output();
        EXPECT_NE(view.Output().find(c.message), std::string::npos) << c.listen << "\n" << view.Output();
        EXPECT_EQ(view.Output().find("corvane-no-such-port"), std::string::npos) << "the device was opened first";
    }
    close(taken);
}

}  // namespace
