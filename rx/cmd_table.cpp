/*
 * Checks a command's rights and maps its leading characters to a table row: the constructor builds
 * the keyword texts and their hash once, and lookup confirms each hash hit against the text.
 */
#include "rx/cmd_table.h"

#include "rx/conn.h"
#include "support/log.h"

bool cmd_permitted(const conn_t *c, cmd_rights_e rights, const char *what) {
    if (rights == CMD_ANY || (c && c->auth_admin)) return true;
    log_printf("%s NO ADMIN AUTH %s\n", what ? what : "?", c ? c->remote_ip : "(no connection)");
    return false;
}

cmd_hash_t::cmd_hash_t(const char *table, int key_len, const std::vector<const char *> &names) : key_len_(key_len) {
    text_.push_back(std::string((size_t) key_len, '~'));  // the table's sentinel
    for (const char *n : names) {
        std::string t(n);
        check(t.size() >= (size_t) key_len);
        text_.push_back(t.substr(0, (size_t) key_len));
    }
    // Runs only once text_ is complete: the entries point into its strings, which a later
    // push_back could move.
    for (size_t i = 0; i < text_.size(); i++) keys_.push_back({text_[i].c_str(), (u2_t) i, 0});
    keys_.push_back({nullptr, 0, 0});
    str_hash_init(table, &hash_, keys_.data());
}

int cmd_hash_t::lookup(const char *cmd, u2_t *hash) {
    int key = str_hash_lookup(&hash_, cmd, false, hash);
    // The hash only tells keywords apart; other text must still match its keyword.
    if (key && strncmp(cmd, keys_[(size_t) key].name, (size_t) key_len_) != 0) key = 0;
    return key;
}
