#pragma once

namespace bdx {

// Runs the whole program; returns the process's exit status.
int runMain(int argc, char** argv);

}  // namespace bdx
