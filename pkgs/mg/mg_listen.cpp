// The "listening_port" option's list.
#include "pkgs/mg/mg_listen.h"

#include <cctype>
#include <cstdlib>

namespace {

// Takes the host off first, then the port digits, then an optional certificate after a further
// colon. Brackets are needed around an IPv6 host because its own colons would otherwise end it.
bool parse_entry(const std::string &e, mg_listen_entry &out) {
    size_t i = 0;
    out.host.clear();
    if (!e.empty() && e[0] == '[') {
        size_t j = e.find(']');
        if (j == std::string::npos) return false;
        out.host = e.substr(1, j - 1);
        i = j + 1;
        if (i >= e.size() || e[i] != ':') return false;
        i++;
    } else {
        size_t j = e.find(':');
        bool digits_first = j != 0 && e.find_first_not_of("0123456789") >= (j == std::string::npos ? e.size() : j);
        if (!digits_first) {  // "host:port"
            if (j == std::string::npos) return false;
            out.host = e.substr(0, j);
            i = j + 1;
        }
    }
    size_t j = i;
    while (j < e.size() && isdigit((unsigned char) e[j])) j++;
    // At most five digits also keeps atoi within the range of int.
    if (j == i || j - i > 5) return false;
    out.port = atoi(e.substr(i, j - i).c_str());
    if (out.port > 65535) return false;
    out.cert = j < e.size() && e[j] == ':' ? e.substr(j + 1) : "";
    return j == e.size() || e[j] == ':';
}

}  // namespace

std::vector<mg_listen_entry> mg_listen_parse(const char *value) {
    std::vector<mg_listen_entry> v;
    std::string list = value ? value : "";
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string e = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // One past the size ends the loop after the last entry.
        pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
        while (!e.empty() && e[0] == ' ') e.erase(0, 1);
        while (!e.empty() && e.back() == ' ') e.pop_back();
        if (e.empty()) continue;
        mg_listen_entry en;
        en.ssl = e.rfind("ssl://", 0) == 0;
        std::string body = en.ssl ? e.substr(6) : e;
        // A bad entry is still added, with ok false, so the caller can report it.
        en.ok = parse_entry(body, en);
        en.shown = en.cert.empty() ? body : body.substr(0, body.size() - en.cert.size() - 1);
        v.push_back(std::move(en));
    }
    return v;
}
