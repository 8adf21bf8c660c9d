// The --version option that every tool answers the same way, with the project's version.
#pragma once

namespace quorlin_tools {

// When the only argument is --version: prints "TOOL VERSION", the copyright and the licence to
// standard output and returns true, and the tool exits with status 0.
bool printVersionIfAsked(int argc, char** argv, const char* tool);

// The project's version, such as "1.2.0".
const char* projectVersion();

}  // namespace quorlin_tools
