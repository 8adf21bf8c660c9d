// The parts of quorlin-host that a build may leave out for want of their library.
#pragma once

namespace quorlin_tools {

// For a command-line option of a part this build left out, what to tell the user (the part and
// the package that brings it); null for every other option.
const char* missingPart(const char* option);

}  // namespace quorlin_tools
