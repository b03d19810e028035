#pragma once
// Commands as rows. Each stream kind keeps one table with a row per command: its full
// name, how its arguments follow the name, the rights it needs and its handler. The
// keyword hash of a table is made from the rows' names, and the rights are checked in
// cmd_row_run alone.
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "support/str_hash.h"
#include "support/types.h"

struct conn_t;

enum cmd_form_e : u1_t {
    CMD_EXACT,   // the name and nothing more
    CMD_PREFIX,  // the name, then text the handler reads as it stands
    CMD_ARGS,    // arguments the handler scans (a scan that fails: not this command)
};

enum cmd_rights_e : u1_t {
    CMD_ANY,    // every connection the command gate lets through
    CMD_ADMIN,  // administrator rights (`auth_admin`)
};

// A is the handler's view of one command: the connection, the text and the stream's state.
template <class A> struct cmd_row_t {
    const char *name;
    cmd_form_e form;
    cmd_rights_e rights;
    // 1 handled; 0 not this command (the stream's next rule may take it). Null: a known
    // keyword the stream does not serve.
    int (*run)(A &a);
    // Rows with rights scan their arguments here first: a text that is not the command
    // is never refused as one. Null: run scans them.
    bool (*parse)(A &a) = nullptr;
    const char *what = nullptr;  // the name the refusal logs
};

// False, with the refusal logged once, when conn lacks the rights.
bool cmd_permitted(const conn_t *conn, cmd_rights_e rights, const char *what);

inline bool cmd_form_fits(const char *name, cmd_form_e form, const char *cmd) {
    if (form == CMD_EXACT) return strcmp(cmd, name) == 0;
    if (form == CMD_PREFIX) return strncmp(cmd, name, strlen(name)) == 0;
    return true;
}

template <class A> int cmd_row_run(const cmd_row_t<A> &r, A &a, const conn_t *conn, const char *cmd) {
    if (!r.run || !cmd_form_fits(r.name, r.form, cmd)) return 0;
    if (r.parse && !r.parse(a)) return 0;
    if (!cmd_permitted(conn, r.rights, r.what)) return 1;
    return r.run(a);
}

// Tables looked up row after row, in order (the admin stream's): 1 when a row took it.
template <class A> int cmd_rows_run(std::span<const cmd_row_t<A>> rows, A &a, const conn_t *conn, const char *cmd) {
    for (const cmd_row_t<A> &r : rows)
        if (cmd_row_run(r, a, conn, cmd)) return 1;
    return 0;
}

// Rows whose handler needs only the connection and the text, or the connection alone (A
// has the members c and cmd); they always serve the command.
template <class A, void (*F)(conn_t *, const char *)> int cmd_with_text(A &a) {
    F(a.c, a.cmd);
    return 1;
}
template <class A, void (*F)(conn_t *)> int cmd_with_conn(A &a) {
    F(a.c);
    return 1;
}

// The keyword hash over a table's names: key i+1 stands for row i and is the first
// key_len characters of its name; key 0 is no row.
class cmd_hash_t {
  public:
    cmd_hash_t(const char *table, int key_len, const std::vector<const char *> &names);
    cmd_hash_t(const cmd_hash_t &) = delete;
    cmd_hash_t &operator=(const cmd_hash_t &) = delete;

    // The key whose text cmd begins with, else 0; *hash gets the look-up's own sum.
    int lookup(const char *cmd, u2_t *hash = nullptr);
    str_hash_t *hash() { return &hash_; }
    str_hashes_t *keys() { return keys_.data(); }

  private:
    int key_len_;
    std::vector<std::string> text_;
    std::vector<str_hashes_t> keys_;
    str_hash_t hash_{};
};

template <class A> std::vector<const char *> cmd_row_names(std::span<const cmd_row_t<A>> rows) {
    std::vector<const char *> v;
    for (const cmd_row_t<A> &r : rows) v.push_back(r.name);
    return v;
}
