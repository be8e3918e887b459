#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <unistd.h>

#include "base/rotating_writer.h"
#include "util/json_write.h"
#include "util/time_format.h"

namespace lokmar::logx {
namespace {

constexpr std::size_t kMessageWidth = 44;

using Sink = std::function<void(Level, const std::string&)>;

struct State {
    std::mutex mu;  // one line at a time, formatted and written together
    bool configured = false;
    bool json = false;
    std::unique_ptr<RotatingWriter> file;
    std::vector<std::pair<const ScopedSink*, Sink>> sinks;
};

std::atomic<int> g_level{static_cast<int>(Level::Info)};

State& S() {
    static State* s = new State;  // never destroyed: threads may still log during static destruction
    return *s;
}

const char* ColourOf(Level level) {
    switch (level) {
        case Level::Panic:
        case Level::Fatal:
        case Level::Error: return "31";
        case Level::Warning: return "33";
        case Level::Info: return "36";
        default: return "37";
    }
}

// Characters, not bytes: a malformed byte counts as one character, as it shows as one.
std::size_t Utf8Count(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
        if (i + n > s.size()) n = 1;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) {
                n = 1;
                break;
            }
        }
        i += n;
    }
    return count;
}

std::string TextLine(Level level, std::string_view raw_msg, std::chrono::system_clock::time_point now, bool colour) {
    const std::string msg = EscapeControls(raw_msg);
    std::string name = LevelName(level);
    name.resize(4);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    std::string line;
    line.reserve(msg.size() + 80);
    if (colour) line.append("\x1b[").append(ColourOf(level)).append("m");
    line += name;
    if (colour) line += "\x1b[0m";
    line.append("[").append(timefmt::LogText(now)).append("] ");
    line += msg;
    const std::size_t chars = Utf8Count(msg);
    if (chars < kMessageWidth) line.append(kMessageWidth - chars, ' ');
    line += " \n";
    return line;
}

std::string JsonLine(Level level, std::string_view msg, std::chrono::system_clock::time_point now) {
    json::Json obj;
    obj["level"] = LevelName(level);
    obj["msg"] = std::string(msg);
    obj["time"] = timefmt::LogJson(now);
    return json::Compact(obj) + "\n";
}

void WriteFd(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Under the logger's lock.
void Emit(State& s, const std::string& text) {
    if (s.file) {
        if (const lokmar::Error error = s.file->Write(text); !error.empty()) WriteFd(STDERR_FILENO, "Failed to write to log, " + error + "\n");
    } else {
        WriteFd(STDERR_FILENO, text);
    }
}

// Lines held on one thread for a write of their own (HoldLinesOnThisThread).
struct HeldLines {
    std::function<void(std::function<void()>)> schedule;
    std::string text;

    void Flush() {
        if (text.empty()) return;
        State& s = S();
        std::lock_guard lock(s.mu);
        Emit(s, text);
        text.clear();
    }
    ~HeldLines() { Flush(); }
};

thread_local std::unique_ptr<HeldLines> t_held;

// Past this, held lines are written at once rather than grow further.
constexpr std::size_t kMaxHeldBytes = 64 * 1024;

}  // namespace

// Control characters in a text line are written as escapes (a line feed as the two characters \n,
// an escape as \x1b), so that one call stays one line and a logged value can neither start a line
// of its own nor steer a terminal. The JSON format escapes them already.
std::string EscapeControls(std::string_view msg) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(msg.size());
    for (const char ch : msg) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out += ch;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out.append("\\x").append(1, kHex[c >> 4]).append(1, kHex[c & 0xf]);
                break;
        }
    }
    return out;
}

bool ParseLevel(std::string_view name, Level& out) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warning},
        {"warning", Level::Warning}, {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (const auto& [n, l] : kNames) {
        if (lower == n) {
            out = l;
            return true;
        }
    }
    return false;
}

const char* LevelName(Level level) {
    switch (level) {
        case Level::Panic: return "panic";
        case Level::Fatal: return "fatal";
        case Level::Error: return "error";
        case Level::Warning: return "warning";
        case Level::Info: return "info";
        case Level::Debug: return "debug";
        case Level::Trace: return "trace";
    }
    return "unknown";
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

lokmar::Error Setup(const std::string& log_file, const std::string& level_name, const std::string& format) {
    Level level = Level::Debug;
    ParseLevel(level_name, level);

    std::unique_ptr<RotatingWriter> file;
    std::string error;
    if (!log_file.empty()) {
        file = std::make_unique<RotatingWriter>(log_file);
        error = file->Check();
        if (!error.empty()) file.reset();  // keep standard error rather than lose every line
    }

    State& s = S();
    std::lock_guard lock(s.mu);
    s.configured = true;
    s.json = format == "json";
    s.file = std::move(file);
    SetLevel(level);
    return error;
}

void Write(Level level, std::string_view msg) {
    if (!Enabled(level)) return;
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);

    State& s = S();
    bool schedule = false;
    {
        std::lock_guard lock(s.mu);
        const auto now = std::chrono::system_clock::now();
        // Set up, colours go everywhere (a file too); before that, only to a terminal.
        const std::string line = s.json ? JsonLine(level, msg, now)
                                        : TextLine(level, msg, now, s.configured || ::isatty(STDERR_FILENO) == 1);
        if (HeldLines* held = t_held.get()) {
            schedule = held->text.empty();
            held->text += line;
            if (held->text.size() >= kMaxHeldBytes) {
                Emit(s, held->text);
                held->text.clear();
            }
        } else {
            Emit(s, line);
        }
        if (!s.sinks.empty()) {
            const std::string text(msg);
            for (const auto& [owner, sink] : s.sinks) sink(level, text);
        }
    }
    // Outside the lock: scheduling may take locks of its own.
    if (schedule) t_held->schedule([] { FlushHeldLines(); });
}

void HoldLinesOnThisThread(std::function<void(std::function<void()>)> schedule) {
    FlushHeldLines();
    t_held = std::make_unique<HeldLines>();
    t_held->schedule = std::move(schedule);
}

void FlushHeldLines() {
    if (t_held) t_held->Flush();
}

void Reopen() {
    State& s = S();
    std::string path;
    {
        std::lock_guard lock(s.mu);
        if (s.file) {
            // The next line opens the file again at its path, a new one if it was moved away.
            s.file->Close();
            path = s.file->Path();
        }
    }
    if (path.empty())
        Info("Log file reopen asked for: no log file, lines go to standard error");
    else
        Info("Log file reopened: ", path);
}

void Shutdown() {
    State& s = S();
    std::lock_guard lock(s.mu);
    if (s.file) s.file->Close();
    s.file.reset();
    s.configured = false;
    s.json = false;
    SetLevel(Level::Info);
}

// Sinks run under the logger's lock, so a sink must not log; in return, once the destructor has
// returned, its sink is never called again.
ScopedSink::ScopedSink(std::function<void(Level, const std::string&)> sink) {
    State& s = S();
    std::lock_guard lock(s.mu);
    s.sinks.emplace_back(this, std::move(sink));
}

ScopedSink::~ScopedSink() {
    State& s = S();
    std::lock_guard lock(s.mu);
    std::erase_if(s.sinks, [this](const auto& e) { return e.first == this; });
}

}  // namespace lokmar::logx
