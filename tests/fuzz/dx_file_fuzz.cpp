// The stored label file: any text in place of dx.json is loaded (bad lines counted, never
// fatal), saved, and loaded again; the saved form loads to the same labels and saves to
// the same text.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rx/dx/dx.h"
#include "support/board.h"
#include "tests/fuzz/fuzz_env.h"

namespace {
std::string read_all(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return "";
    std::string s;
    char b[65536];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    fclose(f);
    return s;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::env_init();
    // No SD card: each save would copy the whole configuration folder there, which is no
    // part of the label file's reading and took a fifth of every input.
    std::string sd = fuzz::root() + "/media/mmcblk0p1/config";
    if (system(("rm -rf '" + sd + "'").c_str()) != 0) abort();
    fuzz::write_file("/root/config/dx.json", "{\"dx\":[\n]}\n");
    dx_db_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InputScope scope;
    std::string path = fuzz::root() + "/root/config/dx.json";
    dx_reload_text(DB_STORED, (const char *) data, size);
    int n = dx_dbs[DB_STORED].count;
    dx_save_as_json(DB_STORED, false);
    std::string saved = read_all(path);
    dx_reload_text(DB_STORED, saved.data(), saved.size());
    int bad = dx_dbs[DB_STORED].json_parse_errors + dx_dbs[DB_STORED].dx_format_errors;
    if (dx_dbs[DB_STORED].count != n || bad != 0) {
        fprintf(stderr, "%d labels loaded, %d after the save (%d bad lines)\n", n, dx_dbs[DB_STORED].count, bad);
        abort();
    }
    dx_save_as_json(DB_STORED, false);
    std::string again = read_all(path);
    if (again != saved) {
        fprintf(stderr, "a saved list saves to another text:\n--- first\n%s--- second\n%s", saved.c_str(), again.c_str());
        abort();
    }
    return 0;
}
