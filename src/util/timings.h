#pragma once
// Every wait the daemon makes, in one place. The shipped program uses the defaults; tests shorten them.
#include <chrono>
#include <functional>

namespace lokmar {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

struct Timings {
    // Bus client: start-up attempt n is followed by a pause of n² units.
    milliseconds connect_retry_unit = 1s;
    int connect_attempts = 9;
    milliseconds connect_timeout = 30s;
    milliseconds reconnect_min = 1s;
    milliseconds reconnect_max = 600s;
    milliseconds subscribe_timeout = 20s;
    milliseconds channel_offer_timeout = 10s;

    // Hub inventory client.
    int site_load_attempts = 3;
    milliseconds site_load_timeout = 5s;
    milliseconds site_load_pause_unit = 5s;
    milliseconds device_list_timeout = 5s;

    // Cloud side.
    milliseconds cloud_backoff_unit = 1s;  // the key and shard URL back-off counts in these
    milliseconds hub_info_timeout = 5s;
    milliseconds hub_info_pause = 15s;
    int hub_info_attempts = 9;
    milliseconds poll_unit = 1s;  // poll_time_sec counts in these
    milliseconds http_connect_timeout = 30s;
    milliseconds http_total_timeout = 60s;
    milliseconds dial_timeout = 30s;
    milliseconds ws_write_timeout = 10s;  // one WebSocket message must leave within this

    // Daily jobs: how often the wall clock is looked at, and the wall clock itself (null: the
    // system clock; tests move their own).
    milliseconds daily_job_check = 30s;
    std::function<std::chrono::system_clock::time_point()> wall_clock;

    // User codes and schedules.
    milliseconds usercode_clear_readback = 5s;  // a clear is read back this long after it was sent
    milliseconds schedule_report_wait = 1500ms;  // between a schedule set and its get_report
    milliseconds schedule_timeout = 30s;        // a schedule request left unanswered this long gets 424

    static const Timings& Production() {
        static const Timings t;
        return t;
    }
};

}  // namespace lokmar
