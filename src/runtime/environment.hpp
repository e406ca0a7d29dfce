#pragma once
// Variables meant for the web engine's own processes, which inherit the app's environment,
// and kept from the programs the app starts for the user.

#include <string>
#include <vector>

namespace tarnowick::runtime {

// Sets name=value unless the environment has the name already (the user's value wins).
// Changes the process environment: call before any thread starts.
void set_for_engine(const char* name, const char* value);

// The names set_for_engine added.
const std::vector<std::string>& engine_variables();

// The process environment without what set_for_engine added, for a program started for
// the user. The pointers are the environment's own: valid until it changes.
std::vector<char*> user_program_environment();

}  // namespace tarnowick::runtime
