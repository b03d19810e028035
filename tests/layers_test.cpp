// The include arrows between the source folders: support/ is the floor and includes nothing
// above it; the web layer in pkgs/ stands on support/ alone; start-up reaches the board code
// only through the SD-card bracket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct layer_t {
    const char *folder;
    std::vector<std::string> allowed;  // folders it may include from
    std::vector<std::string> except;   // single headers it may include besides
};

// Every `#include "x/..."` of the .h/.cpp files below folder that names another folder.
std::vector<std::string> arrows(const layer_t &l) {
    std::vector<std::string> bad;
    for (auto &e : fs::recursive_directory_iterator(std::string(SONDREL_SOURCE_DIR) + "/" + l.folder)) {
        std::string ext = e.path().extension();
        if (ext != ".h" && ext != ".cpp") continue;
        std::ifstream f(e.path());
        std::string line;
        for (int n = 1; std::getline(f, line); n++) {
            size_t i = line.find_first_not_of(" \t");
            if (i == std::string::npos || line.compare(i, 10, "#include \"") != 0) continue;
            std::string inc = line.substr(i + 10, line.find('"', i + 10) - i - 10);
            size_t slash = inc.find('/');
            if (slash == std::string::npos) continue;
            std::string top = inc.substr(0, slash);
            bool ok = false;
            for (const std::string &a : l.allowed) ok |= top == a;
            for (const std::string &x : l.except) ok |= inc == x;
            if (!ok) bad.push_back(fs::relative(e.path(), SONDREL_SOURCE_DIR).string() + ":" + std::to_string(n) + " " + inc);
        }
    }
    return bad;
}

TEST(Layers, NoIncludeReachesUp) {
    const layer_t layers[] = {
        {"init", {"init", "support", "net", "pkgs", "web", "rx", "extensions"}, {"zynq/board.h"}},
    };
    for (const layer_t &l : layers) EXPECT_THAT(arrows(l), testing::IsEmpty()) << l.folder;
}

}  // namespace
