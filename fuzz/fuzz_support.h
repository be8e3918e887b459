#pragma once
// Shared set-up of the fuzz targets: a silent logger and a private scratch directory.
#include <string>
#include <string_view>

namespace lokmar::fuzz {

// Called once per process before the first input: turns logging down to nothing, so an input
// costs no terminal output and no target ever writes a log file.
void Quiet();

// A directory of this process's own, created on first use (in /dev/shm when there is one, so
// files cost no disk) and removed with everything in it when the process exits.
const std::string& ScratchDir();

// Writes `data` to ScratchDir()/name, replacing it whole; aborts when that fails, since an
// input that never reached the parser would be fuzzed for nothing.
std::string WriteScratch(const std::string& name, std::string_view data);

}  // namespace lokmar::fuzz
