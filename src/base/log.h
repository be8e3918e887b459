#pragma once
// The one process-wide logger: seven levels, a coloured text line format or a JSON line format,
// written whole from any thread to standard error or to a size-rotated file.
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/result.h"

namespace lokmar::logx {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// Case-insensitive: "panic" "fatal" "error" "warn"/"warning" "info" "debug" "trace". False for anything else.
bool ParseLevel(std::string_view name, Level& out);
// Lower-case name as written in JSON lines ("warning" for rank 3).
const char* LevelName(Level level);

void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }

// Configures the logger from the configuration's log file, level name and format; an unknown
// level name selects debug. Returns an error text when the log file cannot be used, else empty.
[[nodiscard]] lokmar::Error Setup(const std::string& log_file, const std::string& level_name, const std::string& format);

// Control characters (C0, DEL) written as escapes (a line feed as the two characters \n, an escape
// as \x1b), as text log lines carry them: for lines of the daemon's that reach a terminal or the
// journal by another way.
std::string EscapeControls(std::string_view msg);

// Writes one line (a trailing line break of `msg` is dropped) if `level` is enabled.
void Write(Level level, std::string_view msg);
// Closes the log file and opens it afresh at its path, for an outside rotation that moved it away,
// and says so in one info line (without a log file, only the line is written).
void Reopen();
// Flushes and closes the log file, back to the start-up state (text lines at info on standard error).
void Shutdown();

// From now on, lines logged on the calling thread are kept and written together, in one write,
// when FlushHeldLines runs on it: `schedule` is asked once per batch to run FlushHeldLines there
// soon (a thread that runs queued work posts it behind the work already queued). Sinks still see
// each line at once. Whatever is still held is written when the thread ends.
void HoldLinesOnThisThread(std::function<void(std::function<void()>)> schedule);
// Writes what this thread holds, if anything.
void FlushHeldLines();

// Every line written while an instance lives is also handed to `sink` (level, message), for tests.
class ScopedSink {
public:
    explicit ScopedSink(std::function<void(Level, const std::string&)> sink);
    ~ScopedSink();
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;
};

namespace detail {
template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;
// Values written straight into the message, without a stream: text, bool and the integers wider
// than a byte (a stream writes the one-byte ones as characters).
template <typename T>
constexpr bool kIsPlain = kIsText<T> || std::is_same_v<T, bool> ||
                          (std::is_integral_v<T> && sizeof(T) > 1 && !std::is_same_v<T, wchar_t> &&
                           !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>);

template <typename T>
void Put(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>)
        out += v ? "true" : "false";
    else if constexpr (std::is_pointer_v<T>)  // a C string, which may be null
        out += v ? std::string_view(v) : std::string_view();
    else if constexpr (kIsText<T>)
        out += std::string_view(v);
    else
        out += std::to_string(v);
}

template <typename T>
void Put(std::ostringstream& os, const T& v) {
    if constexpr (std::is_same_v<T, bool>)
        os << (v ? "true" : "false");
    else
        os << v;
}

template <typename Out, typename A, typename B, typename... Rest>
void Join(Out& out, const A& a, const B& b, const Rest&... rest) {
    Put(out, a);
    // Neighbouring values are separated by a blank only when neither of them is text.
    if (!kIsText<A> && !kIsText<B>) Put(out, std::string_view(" "));
    if constexpr (sizeof...(Rest) == 0)
        Put(out, b);
    else
        Join(out, b, rest...);
}

template <typename Out, typename... A>
void PutAll(Out& out, const A&... a) {
    if constexpr (sizeof...(A) == 1)
        (Put(out, a), ...);
    else if constexpr (sizeof...(A) > 1)
        Join(out, a...);
}
}  // namespace detail

// Joins values into one message. A stream is made only for values that need one: a log line is
// written for every step of every command.
template <typename... A>
std::string Sprint(const A&... a) {
    if constexpr ((detail::kIsPlain<A> && ...)) {
        std::string out;
        detail::PutAll(out, a...);
        return out;
    } else {
        std::ostringstream os;
        detail::PutAll(os, a...);
        return os.str();
    }
}

template <typename... A>
void Log(Level level, const A&... a) {
    if (Enabled(level)) Write(level, Sprint(a...));
}
template <typename... A> void Error(const A&... a) { Log(Level::Error, a...); }
template <typename... A> void Warn(const A&... a) { Log(Level::Warning, a...); }
template <typename... A> void Info(const A&... a) { Log(Level::Info, a...); }
template <typename... A> void Debug(const A&... a) { Log(Level::Debug, a...); }
template <typename... A> void Trace(const A&... a) { Log(Level::Trace, a...); }

}  // namespace lokmar::logx
