#pragma once
// The log excerpt the cloud can fetch: time stamps read from log lines, the selection of a time
// window from a log file, and the zlib + base64 form the excerpt travels in.
#include <compare>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/pending_answers.h"
#include "util/result.h"

namespace lokmar::bridge {

// A wall-clock date-time to the second, without a zone, as log lines write it.
struct LogDateTime {
    std::int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    friend auto operator<=>(const LogDateTime&, const LogDateTime&) = default;
};

inline constexpr const char* kNoDateError = "Unable to parse date from line";

// The hub's local date-time of a Unix time; out of the clock's range, the earliest or latest
// date-time there is.
LogDateTime LocalDateTime(std::int64_t unix_seconds);

// The "2006-01-02T15:04:05" stamp that starts at the sixth character of `line`. Lines under 29
// bytes have none. Logs the stamp read at info level, or why it could not be read at error level.
// Fails with kNoDateError when there is no stamp.
Result<LogDateTime> GetDateFromLine(std::string_view line);

// The time stamp of one line of the application's log file, without logging: a JSON line's "time"
// member; otherwise the stamp at the sixth character once the colour codes are taken out (which
// also reads uncoloured lines in that layout).
std::optional<LogDateTime> LineTimestamp(std::string_view line);

// base64 (standard alphabet, "=" padding) of one zlib stream of `text` at the default level.
std::string compressString(const std::string& text);

// Reads the log file at `path` as far as it reached when opened (the file may grow meanwhile, not
// least by lines about this very read), and puts "\n" + line into *excerpt for every line stamped
// within [from, to], in file order. No `from`: no lower limit; no `to`: nothing is selected.
// `last` > 0 keeps only the last `last` of them, `last` < 0 none. Only the selected lines are
// held, and for `last` > 0 only the newest `last`. Returns an error text when the file cannot be
// read, with *excerpt then empty; *selected gets the number of lines in the excerpt.
[[nodiscard]] Error SelectLogLines(const std::string& path, const std::optional<LogDateTime>& from,
                                   const std::optional<LogDateTime>& to, std::int64_t last, std::string* excerpt,
                                   std::size_t* selected = nullptr);

// The cloud's command for a log excerpt. Runs on the bridge's executor. One dump at a time: the
// next is read once the answer before it has left (or failed), since each may take megabytes.
class LogDump {
public:
    // `send` hands an answer to the cloud session; in debug mode nothing is answered.
    LogDump(PendingAnswers::Send send, bool debugmode) : send_(std::move(send)), debugmode_(debugmode) {}
    LogDump(const LogDump&) = delete;
    LogDump& operator=(const LogDump&) = delete;

    // The file the dump reads, the configured log file; empty when logging goes to standard error.
    // Set before commands come in.
    void SetLogFile(std::string path) { logFile_ = std::move(path); }

    // Dumps asked for while one is under way wait; beyond this many they are dropped (the cloud's
    // own time-out answers for them).
    static constexpr std::size_t kMaxWaitingDumps = 4;

    void CmdSystemDumpLog(const std::shared_ptr<const cloud::Command>& cmd);

private:
    void Dump(const cloud::Command& cmd);
    void DumpNext();

    const PendingAnswers::Send send_;
    const bool debugmode_;
    std::string logFile_;
    bool dumping_ = false;  // an answer is on its way
    std::deque<std::shared_ptr<const cloud::Command>> waiting_;
};

}  // namespace lokmar::bridge
