// The command line that starts a program built for the target. A cross build runs its tests under
// an emulator (CORVANE_TARGET_EMULATOR: the emulator's command, words separated by spaces); the
// programs the tests start themselves go through the same emulator, as the host cannot run them.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace testkit {

inline std::vector<std::string> TargetProgramCommand(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> command;
#ifdef CORVANE_TARGET_EMULATOR
    std::istringstream words(CORVANE_TARGET_EMULATOR);
    for (std::string word; words >> word;) command.push_back(word);
#endif
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

}  // namespace testkit
