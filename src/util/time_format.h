#pragma once
#include <chrono>
#include <string>

namespace lokmar::timefmt {

using Clock = std::chrono::system_clock;

// Local time "2006-01-02T15:04:05.999": milliseconds with trailing zeros (and a bare point) dropped.
std::string LogText(Clock::time_point t);
// Local time "2006-01-02 15:04:05.999".
std::string LogJson(Clock::time_point t);
// Local time "2006-01-02T15:04:05.999Z07:00", the hub message creation time.
std::string HubCtime(Clock::time_point t);
// Local time RFC 3339 with whole seconds, "2006-01-02T15:04:05Z07:00".
std::string Rfc3339(Clock::time_point t);
// UTC "2006-01-02T15-04-05.000", used in rotated log file names.
std::string BackupStamp(Clock::time_point t);

}  // namespace lokmar::timefmt
