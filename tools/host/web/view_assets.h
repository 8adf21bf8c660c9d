// The live view's page, script and style sheet, built into the program from tools/host/web/page/.
#pragma once

#include <vector>

namespace quorlin_tools {

struct ViewAsset {
    const char* path;  // as requested: "/", "/view.js", "/view.css"
    const char* type;  // its Content-Type
    const char* body;
};

const std::vector<ViewAsset>& viewAssets();

}  // namespace quorlin_tools
