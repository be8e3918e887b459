#pragma once
// The configuration check (-t): what start-up would read, read the same way, changing nothing.
#include <ostream>
#include <string>
#include <vector>

#include "base/configs.h"

namespace lokmar {

// Every problem in the files start-up would read from `work_dir`: data/config.json, or the
// defaults it would be copied from when it does not exist yet, and the app manifest. Nothing is
// created, copied or written.
std::vector<ConfigProblem> CheckConfiguration(const std::string& work_dir, std::vector<std::string>* checked = nullptr);

// Runs the check for the command line: one line per problem or warning on `problems`, one
// "<file>: ok" line per sound file on `ok` (with the number of its warnings, if any). Returns the
// exit status: 0 when every file is sound, warnings or not, 2 otherwise.
int RunConfigurationCheck(const std::string& work_dir, std::ostream& ok, std::ostream& problems);

}  // namespace lokmar
