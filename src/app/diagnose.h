#pragma once
// The field diagnosis (--diagnose): with the configured settings and the stored identity, tries
// each step the daemon needs, in order, and says which one fails, why, and what to check. It
// changes nothing on disk, never shows a secret, and ends within a minute whatever the peers do.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace lokmar {

struct DiagnosisStep {
    std::string name;    // "configuration", "clock", "broker-mqtt", ...
    std::string status;  // "ok", "FAIL" or "skip"
    std::string detail;  // what was found
    long long ms = 0;    // how long the step took
    std::string cause;   // on a failure: the likely cause
    std::string check;   // on a failure: what to check
};

struct Diagnosis {
    std::vector<DiagnosisStep> steps;
    std::string verdict;
    int exit_status = 0;  // 0 every step ok (or skipped), 1 a step failed, 2 the configuration is unusable
};

// How long each kind of step may take; together well under the whole run's bound.
struct DiagnosisLimits {
    std::chrono::milliseconds lookup{4000};
    std::chrono::milliseconds connect{4000};
    std::chrono::milliseconds tls{5000};
    std::chrono::milliseconds mqtt{5000};
    std::chrono::milliseconds hub_core{5000};   // as long as start-up waits for the site
    std::chrono::milliseconds discovery{2000};
    std::chrono::milliseconds http{8000};
    std::chrono::milliseconds whole{58000};     // no step starts after this
};

Diagnosis Diagnose(const std::string& work_dir, const DiagnosisLimits& limits = {});

// One line per step, then the verdict line.
std::string DiagnosisText(const Diagnosis& d);
// One JSON document: {"steps":[{name,status,detail,ms,cause,check}...],"verdict":...,"exit":...}.
std::string DiagnosisJson(const Diagnosis& d);

// For the command line: prints the diagnosis and returns the exit status.
int RunDiagnosis(const std::string& work_dir, bool json, std::ostream& out);

}  // namespace lokmar
