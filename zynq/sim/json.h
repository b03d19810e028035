#pragma once
// A small JSON reader for the simulated board's own files (scene, settings). Values form
// a tree; a parse error gives the byte offset and a reason.
#include <map>
#include <string>
#include <vector>

namespace simjson {

struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<Value> arr;
    std::vector<std::pair<std::string, Value>> obj;  // in file order

    const Value *get(const std::string &key) const;
    double number(const std::string &key, double dflt) const;
    std::string string(const std::string &key, const std::string &dflt) const;
    bool boolean(const std::string &key, bool dflt) const;
};

// False on a syntax error; *err then says where and why.
bool parse(const std::string &text, Value *out, std::string *err);

}  // namespace simjson
