#include "platform/posix/progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/posix/command_line.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/fault_stack.h"

namespace platform::posix::progress {

namespace {

using Clock = std::chrono::steady_clock;

// The run starts with the process, before main.
const Clock::time_point g_runStarted = Clock::now();
constexpr auto kFirstDrawAfter = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

std::mutex g_mutex;  // guards the terminal's line and the fields below
std::condition_variable g_wake;
std::thread g_drawer;
bool g_stopping = false;
bool g_outputOnTerminal = false;  // standard output may land on the line
Clock::time_point g_passStarted;
std::atomic<std::size_t> g_shown{0};  // columns the line takes on the terminal now
std::atomic<bool> g_finished{false};  // never drawn again
// EraseForReport touches both from a fault handler.
static_assert(std::atomic<std::size_t>::is_always_lock_free, "a fault handler may only touch lock-free atomics");
static_assert(std::atomic<bool>::is_always_lock_free, "a fault handler may only touch lock-free atomics");

std::atomic<std::size_t> g_listed{0};
std::atomic<std::size_t> g_done{0};
std::atomic<std::uint64_t> g_bytes{0};

// The drawer's own: the sizes of the listed sources, added up between draws.
SourceFn g_sourceAt;
std::size_t g_sized = 0;       // entries looked at
std::uint64_t g_total = 0;     // their bytes
std::atomic<bool> g_ending{false};

std::string Amount(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    std::size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

// "1:05" or "2:03:04".
std::string Duration(double seconds) {
    const auto whole = static_cast<unsigned long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    }
    return text;
}

// Adds up the sizes of listed sources until the time for the next draw.
void SizeSome(Clock::time_point until) {
    std::string source;
    std::string target;
    const std::size_t listed = g_listed;
    for (; g_sized < listed && !g_ending; ++g_sized) {
        struct stat status {};
        if (g_sourceAt(g_sized, source, target) && lstat(source.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            g_total += static_cast<std::uint64_t>(status.st_size);
        }
        if (g_sized % 64 == 0 && Clock::now() >= until) {
            ++g_sized;
            return;
        }
    }
}

std::size_t TerminalWidth() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// Blanks over what the line showed, the cursor back at its start.
std::string Eraser(std::size_t shown) {
    std::string text(shown + 2, ' ');
    text.front() = '\r';
    text.back() = '\r';
    return text;
}

void EraseLocked() {
    const std::size_t shown = g_shown.exchange(0);
    if (shown == 0) return;
    const std::string text = Eraser(shown);
    // A progress line lost on the way is nothing to report (here and below).
    (void)WriteAll(STDERR_FILENO, text.data(), text.size());
}

void DrawLocked() {
    if (g_finished) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - g_passStarted).count();
    const std::uint64_t bytes = g_bytes;
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    const bool sized = g_sized >= g_listed;
    std::string text = std::to_string(g_done.load()) + " of " + std::to_string(g_listed.load()) + " entries, " +
                       Amount(static_cast<double>(bytes));
    if (sized) text += " of " + Amount(static_cast<double>(g_total));
    text += ", " + Amount(rate) + "/s";
    if (sized && rate > 0) {
        const std::uint64_t left = g_total > bytes ? g_total - bytes : 0;
        text += ", " + Duration(static_cast<double>(left) / rate) + " left";
    }
    // A line as wide as the terminal would wrap, and \r would not reach its start.
    const std::size_t width = TerminalWidth() - 1;
    if (text.size() > width) text.resize(width);
    const std::size_t shown = g_shown;
    std::string line(1, '\r');
    line += text;
    if (shown > text.size()) line.append(shown - text.size(), ' ').append(1, '\r').append(text);
    (void)WriteAll(STDERR_FILENO, line.data(), line.size());
    g_shown = text.size();
}

void Draw() {
    const FaultStack faultStack;
    std::unique_lock<std::mutex> lock(g_mutex);
    while (!g_stopping) {
        const Clock::time_point next = Clock::now() + kRedrawEvery;
        if (g_sized < g_listed) {
            // Sizing holds no lock: the pass's output never waits for it.
            lock.unlock();
            SizeSome(next);
            lock.lock();
        }
        g_wake.wait_until(lock, next, [] { return g_stopping; });
        if (!g_stopping && Clock::now() - g_runStarted > kFirstDrawAfter) DrawLocked();
    }
    EraseLocked();
}

}  // namespace

void Begin(std::size_t count, SourceFn sourceAt) {
    g_listed = count;
    g_done = 0;
    g_bytes = 0;
    if (g_drawer.joinable() || CommandLine().quiet || isatty(STDERR_FILENO) == 0) return;
    g_passStarted = Clock::now();
    g_stopping = false;
    g_ending = false;
    g_sourceAt = std::move(sourceAt);
    g_sized = 0;
    g_total = 0;
    g_outputOnTerminal = isatty(STDOUT_FILENO) != 0;
    try {
        g_drawer = std::thread(Draw);
    } catch (...) {
        // Without a thread there is no line; the copy goes on all the same.
    }
}

void Reached(std::size_t index) { g_done = index; }

void Copied(std::uint64_t bytes) { g_bytes.fetch_add(bytes, std::memory_order_relaxed); }

void End() {
    if (!g_drawer.joinable()) return;
    g_ending = true;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_stopping = true;
    }
    g_wake.notify_all();
    g_drawer.join();
    g_sourceAt = nullptr;
}

// Output to a file or pipe leaves the terminal alone, so the line stays.
Hidden::Hidden(Stream stream)
    : locked_(g_drawer.joinable() && (stream == kStandardError || g_outputOnTerminal)) {
    if (!locked_) return;
    g_mutex.lock();
    EraseLocked();
}

Hidden::~Hidden() {
    if (locked_) g_mutex.unlock();
}

// Signal-safe.
void EraseForReport() {
    g_finished = true;
    std::size_t shown = g_shown.exchange(0);
    if (shown == 0) return;
    // Nothing allocated: a fault handler may be the caller.
    static const char kBlanks[] = "                                ";
    (void)WriteAll(STDERR_FILENO, "\r", 1);
    for (; shown > 0;) {
        const std::size_t part = shown < sizeof kBlanks - 1 ? shown : sizeof kBlanks - 1;
        (void)WriteAll(STDERR_FILENO, kBlanks, part);
        shown -= part;
    }
    (void)WriteAll(STDERR_FILENO, "\r", 1);
}

}  // namespace platform::posix::progress
