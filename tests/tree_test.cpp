// The shape of the source tree: the include arrows between its folders (support/ is the
// floor and includes nothing above it; the web layer in pkgs/ stands on support/ alone;
// start-up reaches the board code only through the SD-card bracket), and stand-ins only in
// init/standins.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;

struct layer_t {
    const char *folder;
    std::vector<std::string> allowed;  // folders it may include from ("rx/dsp": that folder alone)
    std::vector<std::string> except;   // single headers it may include besides
    std::vector<std::string> free;     // files that may include from anywhere
};

const char *const source_folders[] = {"support", "init", "zynq", "net", "pkgs", "web", "rx", "extensions"};

std::vector<fs::path> sources(const std::string &folder) {
    std::vector<fs::path> v;
    for (auto &e : fs::recursive_directory_iterator(testutil::source_dir() + "/" + folder)) {
        std::string ext = e.path().extension();
        if (ext == ".h" || ext == ".cpp") v.push_back(e.path());
    }
    return v;
}

// Every `#include "x/..."` of the .h/.cpp files below folder that names another folder.
std::vector<std::string> arrows(const layer_t &l) {
    std::vector<std::string> bad;
    for (const fs::path &p : sources(l.folder)) {
        std::string rel = fs::relative(p, testutil::source_dir()).string();
        bool free = false;
        for (const std::string &x : l.free) free |= rel == x;
        if (free) continue;
        std::ifstream f(p);
        std::string line;
        for (int n = 1; std::getline(f, line); n++) {
            size_t i = line.find_first_not_of(" \t");
            if (i == std::string::npos || line.compare(i, 10, "#include \"") != 0) continue;
            std::string inc = line.substr(i + 10, line.find('"', i + 10) - i - 10);
            if (inc.find('/') == std::string::npos) continue;
            bool ok = false;
            for (const std::string &a : l.allowed) ok |= inc.compare(0, a.size() + 1, a + "/") == 0;
            for (const std::string &x : l.except) ok |= inc == x;
            if (!ok)
                bad.push_back(fs::relative(p, testutil::source_dir()).string() + ":" + std::to_string(n) + " " + inc);
        }
    }
    return bad;
}

TEST(SourceTree, NoIncludeReachesUp) {
    const layer_t layers[] = {
        {"support", {"support"}, {}, {}},
        {"pkgs", {"support", "pkgs"}, {}, {}},
        // Start-up brings the board up; the configuration store reaches it only through the bracket.
        {"init", {"init", "support", "net", "pkgs", "web", "rx", "extensions"}, {"zynq/board.h"},
         {"init/startup.cpp", "init/standins.cpp"}},
        // The DSP blocks stand on support/ alone; their per-channel arrays are still sized by
        // the server's channel limit.
        {"rx/dsp", {"support", "rx/dsp"}, {"init/globals.h"}, {}},
        // The DRM receiver library stands on the runtime support alone.
        {"extensions/DRM/duzaz", {"support", "extensions/DRM/duzaz"}, {}, {}},
    };
    for (const layer_t &l : layers) EXPECT_THAT(arrows(l), testing::IsEmpty()) << l.folder;
}

// The board, network and web layers stay away from the connection record, except where
// the record is what they serve.
TEST(SourceTree, ConnectionRecordStaysAboveTheLowerLayers) {
    const std::vector<std::string> known = {
        "web/web.cpp",     // hands each WebSocket to the stream table and counts the connections
        "web/served.cpp",  // counts the files served to each listener's connection
        "zynq/clock.cpp",  // a clock correction reaches every connection's ADC clock
    };
    std::vector<std::string> bad;
    for (const char *folder : {"zynq", "net", "web"})
        for (const fs::path &p : sources(folder)) {
            std::string rel = fs::relative(p, testutil::source_dir()).string();
            std::ifstream f(p);
            std::string line;
            for (int n = 1; std::getline(f, line); n++)
                if (line.find("#include \"rx/conn.h\"") != std::string::npos &&
                    std::find(known.begin(), known.end(), rel) == known.end())
                    bad.push_back(rel + ":" + std::to_string(n));
        }
    EXPECT_THAT(bad, testing::IsEmpty());
}

// A weak definition would quietly stay in force beside, or instead of, a real one whose
// signature differs: stand-ins are plain definitions in init/standins.cpp.
TEST(SourceTree, NoWeakDefinitions) {
    std::vector<std::string> weak;
    for (const char *folder : source_folders)
        for (const fs::path &p : sources(folder)) {
            std::ifstream f(p);
            std::string line;
            for (int n = 1; std::getline(f, line); n++)
                if (line.find("__attribute__((weak))") != std::string::npos)
                    weak.push_back(fs::relative(p, testutil::source_dir()).string() + ":" + std::to_string(n));
        }
    EXPECT_THAT(weak, testing::IsEmpty());
}

}  // namespace
