// The shape of the source tree: every layer calls only downward. A file's layer is its
// folder (the longest row below that holds it); a layer may include the headers of the
// layers it stands on, and its headers may declare only functions defined in them. A lower
// layer reaches a higher one only through a hook list or row that the higher one fills.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;

struct layer_t {
    const char *folder;                 // "main.cpp": that file alone
    std::vector<std::string> stands_on;  // the layers below it that it may reach
};

// Lowest first. The DSP floor and the DRM receiver library stand on the runtime support
// alone; the receiver hosts the extensions; start-up and the services that drive the
// receiver stand on everything but main.cpp.
const std::vector<layer_t> &layers() {
    static const std::vector<layer_t> v = {
        {"support", {}},
        {"pkgs", {"support"}},
        {"init", {"support"}},
        {"zynq", {"support", "pkgs", "init"}},
        {"net", {"support", "pkgs", "init", "zynq"}},
        {"web", {"support", "pkgs", "init", "zynq", "net"}},
        {"rx/dsp", {"support"}},
        {"rx", {"support", "pkgs", "init", "zynq", "net", "web", "rx/dsp"}},
        {"extensions/DRM/duzaz", {"support"}},
        {"extensions", {"support", "pkgs", "init", "zynq", "net", "web", "rx/dsp", "rx", "extensions/DRM/duzaz"}},
        {"services",
         {"support", "pkgs", "init", "zynq", "net", "web", "rx/dsp", "rx", "extensions/DRM/duzaz", "extensions"}},
        {"main.cpp",
         {"support", "pkgs", "init", "zynq", "net", "web", "rx/dsp", "rx", "extensions/DRM/duzaz", "extensions",
          "services"}},
    };
    return v;
}

// The layer that holds a path relative to the checkout (the longest folder that matches).
const layer_t *layer_of(const std::string &rel) {
    const layer_t *best = nullptr;
    size_t best_len = 0;
    for (const layer_t &l : layers()) {
        std::string f = l.folder;
        bool in = rel == f || rel.compare(0, f.size() + 1, f + "/") == 0;
        if (in && f.size() > best_len) best = &l, best_len = f.size();
    }
    return best;
}

bool may_reach(const layer_t &from, const layer_t &to) {
    if (&from == &to) return true;
    const auto &s = from.stands_on;
    return std::find(s.begin(), s.end(), to.folder) != s.end();
}

struct source_t {
    std::string rel;
    std::vector<std::string> lines;
};

// Every .h/.cpp file of the server (the browser client's folder aside), read once.
const std::vector<source_t> &tree() {
    static const std::vector<source_t> v = [] {
        std::vector<source_t> out;
        const std::string top = testutil::source_dir();
        auto add = [&](const fs::path &p) {
            source_t s{fs::relative(p, top).string(), {}};
            std::ifstream f(p);
            for (std::string line; std::getline(f, line);) s.lines.push_back(line);
            out.push_back(std::move(s));
        };
        add(top + "/main.cpp");
        for (const layer_t &l : layers()) {
            fs::path d = top + "/" + l.folder;
            if (std::string(l.folder).find('/') != std::string::npos || !fs::is_directory(d)) continue;
            for (auto it = fs::recursive_directory_iterator(d); it != fs::recursive_directory_iterator(); ++it) {
                if (it->is_directory() && it->path().filename() == "client") it.disable_recursion_pending();
                std::string ext = it->path().extension();
                if (it->is_regular_file() && (ext == ".h" || ext == ".cpp")) add(it->path());
            }
        }
        std::sort(out.begin(), out.end(), [](const source_t &a, const source_t &b) { return a.rel < b.rel; });
        return out;
    }();
    return v;
}

// `#include "x/..."` lines that reach a layer the file may not reach.
std::vector<std::string> upward_includes(const std::vector<source_t> &files) {
    std::vector<std::string> bad;
    for (const source_t &s : files) {
        const layer_t *from = layer_of(s.rel);
        for (size_t n = 0; n < s.lines.size(); n++) {
            const std::string &line = s.lines[n];
            size_t i = line.find_first_not_of(" \t");
            if (i == std::string::npos || line.compare(i, 10, "#include \"") != 0) continue;
            std::string inc = line.substr(i + 10, line.find('"', i + 10) - i - 10);
            if (inc.find('/') == std::string::npos) continue;  // beside the file
            const layer_t *to = layer_of(inc);
            if (from && to && !may_reach(*from, *to)) bad.push_back(s.rel + ":" + std::to_string(n + 1) + " " + inc);
        }
    }
    return bad;
}

bool ident_char(char c) { return isalnum((unsigned char) c) || c == '_'; }

// The name before the first '(' of a line, empty when there is none.
std::string name_before_paren(const std::string &line) {
    size_t p = line.find('(');
    if (p == std::string::npos) return "";
    size_t e = p;
    while (e > 0 && line[e - 1] == ' ') e--;
    size_t b = e;
    while (b > 0 && ident_char(line[b - 1])) b--;
    if (b == e || isdigit((unsigned char) line[b])) return "";
    if (p + 1 < line.size() && (line[p + 1] == '*' || line[p + 1] == '&')) return "";  // a pointer's name follows
    return line.substr(b, e - b);
}

bool starts_with(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

// A line at file scope that can start a function's declaration or definition.
bool file_scope_function_line(const std::string &line) {
    if (line.empty() || !ident_char(line[0])) return false;
    for (const char *p : {"typedef", "using", "struct", "class", "enum", "union", "namespace", "extern \"C\"",
                          "return", "template", "static_assert", "case", "default", "public", "private"})
        if (starts_with(line, p)) return false;
    return line.find('(') != std::string::npos && line.find('=') > line.find('(');
}

// Functions declared at file scope in a header (the name of each declaration's first line).
std::set<std::string> declared(const source_t &s) {
    std::set<std::string> names;
    for (const std::string &line : s.lines) {
        if (!file_scope_function_line(line)) continue;
        if (line.find('{') != std::string::npos) continue;  // defined in place
        std::string n = name_before_paren(line);
        if (!n.empty() && n != "__attribute__" && n != "alignas" && n != "decltype") names.insert(n);
    }
    return names;
}

// Functions defined at file scope in a source file: a declaration's first line that no ';' ends.
std::set<std::string> defined(const source_t &s) {
    std::set<std::string> names;
    for (const std::string &line : s.lines) {
        if (!file_scope_function_line(line) || starts_with(line, "static ")) continue;
        size_t last = line.find_last_not_of(" \t");
        if (line[last] == ';') continue;
        std::string n = name_before_paren(line);
        if (!n.empty()) names.insert(n);
    }
    return names;
}

// Header declarations of functions that only a layer the header may not reach defines.
std::vector<std::string> upward_declarations(const std::vector<source_t> &files) {
    std::map<std::string, std::set<const layer_t *>> where;
    for (const source_t &s : files)
        if (s.rel.size() > 4 && s.rel.compare(s.rel.size() - 4, 4, ".cpp") == 0)
            for (const std::string &n : defined(s)) where[n].insert(layer_of(s.rel));
    std::vector<std::string> bad;
    for (const source_t &s : files) {
        if (s.rel.size() < 2 || s.rel.compare(s.rel.size() - 2, 2, ".h") != 0) continue;
        const layer_t *from = layer_of(s.rel);
        for (const std::string &n : declared(s)) {
            auto it = where.find(n);
            if (it == where.end()) continue;
            bool ok = false;
            std::string by;
            for (const layer_t *l : it->second) {
                ok |= may_reach(*from, *l);
                by = l->folder;
            }
            if (!ok) bad.push_back(s.rel + " " + n + " (defined in " + by + ")");
        }
    }
    return bad;
}

TEST(SourceTree, EveryFileHasALayer) {
    std::vector<std::string> none;
    for (const source_t &s : tree())
        if (!layer_of(s.rel)) none.push_back(s.rel);
    EXPECT_THAT(none, testing::IsEmpty());
    EXPECT_GT(tree().size(), 300u);
}

std::string lines_of(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &x : v) s += "\n  " + x;
    return s;
}

TEST(SourceTree, NoIncludeReachesUp) {
    std::vector<std::string> bad = upward_includes(tree());
    EXPECT_TRUE(bad.empty()) << lines_of(bad);
}

TEST(SourceTree, NoHeaderDeclaresAHigherLayersFunction) {
    std::vector<std::string> bad = upward_declarations(tree());
    EXPECT_TRUE(bad.empty()) << lines_of(bad);
}

// The checks themselves, on a small tree: one upward include and one upward declaration
// are each found, and their downward twins are not.
TEST(SourceTree, ChecksFindUpwardArrows) {
    const std::vector<source_t> files = {
        {"net/a.h", {"#pragma once", "void net_a(int x);", "int rx_b(const char *s);"}},
        {"net/a.cpp", {"#include \"net/a.h\"", "#include \"rx/b.h\"", "#include \"support/log.h\"",
                       "void net_a(int x) {", "}"}},
        {"rx/b.h", {"#pragma once", "int rx_b(const char *s);", "void net_a(int x);"}},
        {"rx/b.cpp", {"#include \"rx/b.h\"", "#include \"net/a.h\"", "int rx_b(const char *s)", "{", "}"}},
    };
    EXPECT_THAT(upward_includes(files), testing::ElementsAre("net/a.cpp:2 rx/b.h"));
    EXPECT_THAT(upward_declarations(files), testing::ElementsAre("net/a.h rx_b (defined in rx)"));
}

// The page's panels: what a panel (web/client/extensions/X/) uses of the page is its
// extension context, the page's hooks and the frozen tuning; the page's own state
// ("rxui_page") is the page's modules' and the extension host's (extensions/ext.js) alone.
std::vector<std::string> panel_reaches(const std::string &rel, const std::vector<std::string> &lines) {
    std::vector<std::string> bad;
    for (size_t n = 0; n < lines.size(); n++) {
        const std::string &l = lines[n];
        for (size_t p = l.find("rxui"); p != std::string::npos; p = l.find("rxui", p + 4)) {
            if (p > 0 && (isalnum((unsigned char) l[p - 1]) || l[p - 1] == '_' || l[p - 1] == '-')) continue;
            std::string rest = l.substr(p + 4);
            bool ok = rest.rfind(".hooks", 0) == 0 || rest.rfind(".tuning", 0) == 0 || rest.rfind("-", 0) == 0 ||
                      rest.rfind("/", 0) == 0 || (rest.rfind(".", 0) != 0 && rest.rfind("_page", 0) != 0);
            if (!ok) bad.push_back(rel + ":" + std::to_string(n + 1) + " " + l.substr(p, 24));
        }
    }
    return bad;
}

TEST(SourceTree, PanelsUseTheirContextOnly) {
    const std::string top = testutil::source_dir(), dir = top + "/web/client/extensions";
    std::vector<std::string> bad;
    size_t panels = 0;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        if (e.path().extension() != ".js" || e.path().parent_path() == fs::path(dir)) continue;
        std::ifstream in(e.path());
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        for (const std::string &b : panel_reaches(fs::relative(e.path(), top).string(), lines)) bad.push_back(b);
        panels++;
    }
    EXPECT_GT(panels, 20u);
    EXPECT_TRUE(bad.empty()) << lines_of(bad);
    // The check itself, on made-up lines.
    EXPECT_THAT(panel_reaches("x.js", {"rxui.hooks.on('tune', f);", "const t = rxui.tuning();", "cls = 'rxui-panel';",
                                       "rxui.set_freq(7000);", "window.rxui_page.lut = l;", "const r = window.rxui;"}),
                testing::ElementsAre("x.js:4 rxui.set_freq(7000);", "x.js:5 rxui_page.lut = l;"));
}

// A weak definition would quietly stay in force beside, or instead of, a real one whose
// signature differs.
TEST(SourceTree, NoWeakDefinitions) {
    std::vector<std::string> weak;
    for (const source_t &s : tree())
        for (size_t n = 0; n < s.lines.size(); n++)
            if (s.lines[n].find("__attribute__((weak))") != std::string::npos)
                weak.push_back(s.rel + ":" + std::to_string(n + 1));
    EXPECT_THAT(weak, testing::IsEmpty());
}

}  // namespace
