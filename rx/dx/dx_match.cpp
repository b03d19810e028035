// Bounded label filters: basic regular expressions run as a Thompson automaton, shell
// wild-cards with one back-up point per star, substring tests.
#include "rx/dx/dx_match.h"

#include <bitset>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using cset = std::bitset<256>;

enum node_kind { N_EMPTY, N_SET, N_BOL, N_EOL, N_CAT, N_ALT, N_REPEAT };

// One node of the parsed pattern. Each node owns its kids; N_REPEAT has exactly one, and an N_CAT
// without kids matches the empty string.
struct node_t {
    node_kind kind;
    int set = -1;  // N_SET: index into the sets
    int min = 0, max = 0;  // N_REPEAT; max -1: unbounded
    std::vector<std::unique_ptr<node_t>> kids;
};
using node_p = std::unique_ptr<node_t>;

node_p make(node_kind k) {
    node_p n(new node_t);
    n->kind = k;
    return n;
}

#define RE_DUP_LIMIT 255

// Recursive descent over the pattern: alt() reads branches through cat(), and cat() calls alt()
// again for a group. All of them advance the shared pos. A failure sets err and returns null,
// which each caller passes up at once.
struct parser_t {
    const char *s;
    size_t pos = 0, len;
    bool icase;
    int err = 0;
    std::vector<cset> *sets;
    int depth = 0;

    bool at_end() const { return pos >= len; }
    bool peek2(char a, char b) const { return pos + 1 < len && s[pos] == a && s[pos + 1] == b; }
    // The end of a concatenation: the text's end, "\)" or "\|".
    bool cat_end() const { return at_end() || peek2('\\', ')') || peek2('\\', '|'); }

    // Stores a byte set and returns its index. Sets are only appended, so an index held by a node
    // stays valid.
    int add_set(cset c) {
        if (icase) {
            cset x = c;
            for (int i = 0; i < 256; i++)
                if (c[i]) x[tolower(i)] = x[toupper(i)] = true;
            c = x;
        }
        // Byte 0 ends the text and can never be matched, so it is dropped even from '.' and from
        // complements.
        c[0] = false;
        sets->push_back(c);
        return (int) sets->size() - 1;
    }
    node_p literal(unsigned char ch) {
        cset c;
        c[ch] = true;
        node_p n = make(N_SET);
        n->set = add_set(c);
        return n;
    }

    // Adds the class to c instead of replacing it, so "[[:digit:]x]" collects both. Only bytes 1
    // to 127 are tested, which keeps bytes above ASCII out of every named class.
    bool class_named(const std::string &name, cset &c) {
        static const struct {
            const char *name;
            int (*fn)(int);
        } classes[] = {{"alpha", isalpha}, {"digit", isdigit}, {"alnum", isalnum}, {"upper", isupper},
                       {"lower", islower}, {"space", isspace}, {"blank", isblank}, {"punct", ispunct},
                       {"print", isprint}, {"graph", isgraph}, {"cntrl", iscntrl}, {"xdigit", isxdigit}};
        for (auto &k : classes)
            if (name == k.name) {
                for (int i = 1; i < 128; i++)
                    if (k.fn(i)) c[i] = true;
                return true;
            }
        return false;
    }

    node_p bracket() {
        pos++;  // '['
        bool neg = false;
        if (!at_end() && s[pos] == '^') neg = true, pos++;
        cset c;
        bool first = true;
        for (;;) {
            if (at_end()) return err = DX_REG_EBRACK, nullptr;
            unsigned char ch = (unsigned char) s[pos];
            // A ']' in first place, also after '^', is a member: "[]a]" holds ']' and 'a'. A
            // backslash has no special meaning inside brackets.
            if (ch == ']' && !first) {
                pos++;
                break;
            }
            first = false;
            if (ch == '[' && pos + 1 < len && (s[pos + 1] == ':' || s[pos + 1] == '.' || s[pos + 1] == '=')) {
                char kind = s[pos + 1];
                const char *close = nullptr;
                for (size_t q = pos + 2; q + 1 < len; q++)
                    if (s[q] == kind && s[q + 1] == ']') {
                        close = s + q;
                        break;
                    }
                if (!close) return err = DX_REG_EBRACK, nullptr;
                std::string name(s + pos + 2, close - (s + pos + 2));
                // close points at the closing ':', '.' or '=', so 2 steps over it and its ']'. In
                // "[[:digit:]]" the name starts at 3, close is at 8 and pos becomes 10, the outer
                // ']'.
                pos = (size_t) (close - s) + 2;
                if (kind == ':') {
                    if (!class_named(name, c)) return err = DX_REG_ECTYPE, nullptr;
                } else if (name.size() == 1) {
                    c[(unsigned char) name[0]] = true;
                } else {
                    return err = DX_REG_BADPAT, nullptr;
                }
                continue;
            }
            pos++;
            // A '-' just before the closing ']' makes no range, so "[a-]" holds 'a' and '-'.
            if (pos + 1 < len && s[pos] == '-' && s[pos + 1] != ']') {
                unsigned char hi = (unsigned char) s[pos + 1];
                pos += 2;
                if (hi < ch) return err = DX_REG_ERANGE, nullptr;
                for (int i = ch; i <= hi; i++) c[i] = true;
            } else {
                c[ch] = true;
            }
        }
        if (icase) {
            cset x = c;
            for (int i = 0; i < 256; i++)
                if (c[i]) x[tolower(i)] = x[toupper(i)] = true;
            c = x;
        }
        // Folding has to come first. With icase, "[^a]" folds to {a, A} and its complement leaves
        // out both; folding afterwards would bring 'a' back through 'A', and the set would match
        // everything.
        if (neg) c.flip();
        node_p n = make(N_SET);
        bool saved = icase;
        icase = false;  // folded before the complement
        n->set = add_set(c);
        icase = saved;
        return n;
    }

    // "\{m\}", "\{m,\}", "\{m,n\}" after the "\{".
    bool interval(int *mn, int *mx) {
        auto number = [&](int *v) {
            if (at_end() || !isdigit((unsigned char) s[pos])) return false;
            long n = 0;
            while (!at_end() && isdigit((unsigned char) s[pos])) {
                n = n * 10 + (s[pos++] - '0');
                // Clamped to 256, one past the limit, so a long run of digits cannot overflow and
                // is still refused by the range test below.
                if (n > RE_DUP_LIMIT) n = RE_DUP_LIMIT + 1;
            }
            *v = (int) n;
            return true;
        };
        if (!number(mn)) return err = at_end() ? DX_REG_EBRACE : DX_REG_BADBR, false;
        *mx = *mn;
        if (!at_end() && s[pos] == ',') {
            pos++;
            // No digits after the comma means no upper bound: "\{3,\}" gives 3 and -1, while
            // "\{3\}" keeps 3 and 3.
            if (!number(mx)) *mx = -1;
        }
        if (!peek2('\\', '}')) return err = at_end() ? DX_REG_EBRACE : DX_REG_BADBR, false;
        pos += 2;
        if (*mn > RE_DUP_LIMIT || *mx > RE_DUP_LIMIT || (*mx >= 0 && *mx < *mn)) return err = DX_REG_BADBR, false;
        return true;
    }

    // Reads one branch up to the text's end, "\)" or "\|", without consuming that terminator. An
    // empty branch is valid and matches the empty string.
    node_p cat() {
        node_p seq = make(N_CAT);
        bool start = true;
        while (!cat_end()) {
            unsigned char ch = (unsigned char) s[pos];
            node_p atom;
            // start stays true after the anchor, which is why "^*" takes the star as a character.
            // A '^' later in the branch falls through to the plain literal case.
            if (start && ch == '^') {
                pos++;
                seq->kids.push_back(make(N_BOL));
                continue;  // a '*' right after it is literal
            }
            if (ch == '$') {
                pos++;
                // Only a '$' that closes its branch is an anchor: "a$" anchors, "a$b" looks for
                // the character itself.
                if (cat_end()) {
                    seq->kids.push_back(make(N_EOL));
                    continue;
                }
                atom = literal('$');
            } else if (ch == '*' && start) {
                pos++;
                atom = literal('*');
            } else if (ch == '.') {
                pos++;
                cset c;
                c.set();
                atom = make(N_SET);
                atom->set = add_set(c);
            } else if (ch == '[') {
                atom = bracket();
                if (!atom) return nullptr;
            } else if (ch == '\\') {
                if (pos + 1 >= len) return err = DX_REG_EESCAPE, nullptr;
                unsigned char e = (unsigned char) s[pos + 1];
                if (e == '(') {
                    pos += 2;
                    // Caps the nesting of groups, since each level adds an alt() and a cat() call
                    // to the stack.
                    if (++depth > 64) return err = DX_REG_ESPACE, nullptr;
                    atom = alt();
                    depth--;
                    if (!atom) return nullptr;
                    // alt() stops only at the text's end or at "\)" here, so a missing "\)" means
                    // the group was never closed.
                    if (!peek2('\\', ')')) return err = DX_REG_EPAREN, nullptr;
                    pos += 2;
                } else if (e >= '1' && e <= '9') {
                    return err = DX_REG_ESUBREG, nullptr;  // back-references are refused
                } else if (e == '{' || e == '+' || e == '?') {
                    // There is nothing to repeat yet. Unlike '*', these operators are refused at
                    // the start of a branch, also right after '^'.
                    if (start) return err = DX_REG_BADRPT, nullptr;
                    atom = literal(e);
                    pos += 2;
                } else if (e == '}') {
                    atom = literal(e);
                    pos += 2;
                } else {
                    atom = literal(e);
                    pos += 2;
                }
            } else {
                pos++;
                atom = literal(ch);
            }
            start = false;
            // Postfix operators, any number of them.
            for (;;) {
                int mn, mx;
                if (!at_end() && s[pos] == '*') {
                    pos++;
                    mn = 0, mx = -1;
                } else if (peek2('\\', '+')) {
                    pos += 2;
                    mn = 1, mx = -1;
                } else if (peek2('\\', '?')) {
                    pos += 2;
                    mn = 0, mx = 1;
                } else if (peek2('\\', '{')) {
                    pos += 2;
                    if (!interval(&mn, &mx)) return nullptr;
                } else {
                    break;
                }
                // Each operator wraps what was read so far, so "a*\{2\}" is two copies of "a*".
                // Stacked counts multiply: "a\{20\}\{20\}" asks for 400 copies of 'a'.
                node_p r = make(N_REPEAT);
                r->min = mn, r->max = mx;
                r->kids.push_back(std::move(atom));
                atom = std::move(r);
            }
            seq->kids.push_back(std::move(atom));
        }
        return seq;
    }

    node_p alt() {
        node_p a = cat();
        if (!a) return nullptr;
        // A single branch is returned as it is, without an N_ALT around it.
        if (!peek2('\\', '|')) return a;
        node_p n = make(N_ALT);
        n->kids.push_back(std::move(a));
        while (peek2('\\', '|')) {
            pos += 2;
            node_p b = cat();
            if (!b) return nullptr;
            n->kids.push_back(std::move(b));
        }
        return n;
    }
};

enum op_t : unsigned char { OP_SET, OP_BOL, OP_EOL, OP_SPLIT, OP_JMP, OP_MATCH };
// OP_SET, OP_BOL and OP_EOL carry no target: they continue at the next instruction, so code that
// follows them has to be laid out directly behind.
struct inst_t {
    op_t op;
    int x, y;  // OP_SET: set; OP_SPLIT: two targets; OP_JMP: target
};

// Turns the tree into a flat program. Forward targets are unknown when a split or jump is emitted,
// so they are patched once the code between is in place.
struct codegen_t {
    std::vector<inst_t> prog;
    bool overflow = false;

    int emit(op_t op, int x = 0, int y = 0) {
        // At the cap nothing more is added and the index of the last instruction comes back.
        // Callers test overflow before patching, or they would change an instruction that is not
        // theirs.
        if (prog.size() >= DX_PATTERN_MAX_STATES) {
            overflow = true;
            return (int) prog.size() - 1;
        }
        prog.push_back({op, x, y});
        return (int) prog.size() - 1;
    }
    void gen(const node_t *n) {
        if (overflow) return;
        switch (n->kind) {
            case N_EMPTY: break;
            case N_SET: emit(OP_SET, n->set); break;
            case N_BOL: emit(OP_BOL); break;
            case N_EOL: emit(OP_EOL); break;
            case N_CAT:
                for (auto &k : n->kids) gen(k.get());
                break;
            // "a\|b" becomes 0: split 1,3; 1: set a; 2: jump 4; 3: set b. Every branch but the
            // last ends in a jump to the common end at 4.
            case N_ALT: {
                std::vector<int> jumps;
                for (size_t i = 0; i < n->kids.size(); i++) {
                    if (i + 1 < n->kids.size()) {
                        int sp = emit(OP_SPLIT);
                        if (overflow) return;
                        prog[sp].x = sp + 1;
                        gen(n->kids[i].get());
                        jumps.push_back(emit(OP_JMP));
                        if (overflow) return;
                        prog[sp].y = (int) prog.size();
                    } else {
                        gen(n->kids[i].get());
                    }
                }
                if (overflow) return;
                for (int j : jumps) prog[j].x = (int) prog.size();
                break;
            }
            case N_REPEAT: {
                const node_t *k = n->kids[0].get();
                // The mandatory copies are written out in full. They share the set index of the
                // node, so repeats cost instructions but no further sets.
                for (int i = 0; i < n->min && !overflow; i++) gen(k);
                // "a\{2,\}" becomes 0: set a; 1: set a; 2: split 3,5; 3: set a; 4: jump 2.
                if (n->max < 0) {
                    int sp = emit(OP_SPLIT);
                    if (overflow) return;
                    prog[sp].x = sp + 1;
                    gen(k);
                    emit(OP_JMP, sp);
                    if (overflow) return;
                    prog[sp].y = (int) prog.size();
                } else {
                    // Each optional copy has its own split, and all of them leave to the same end.
                    // "a\{1,3\}" becomes 0: set a; 1: split 2,5; 2: set a; 3: split 4,5; 4: set a.
                    // With "\{0\}" no code is made.
                    std::vector<int> splits;
                    for (int i = n->min; i < n->max && !overflow; i++) {
                        int sp = emit(OP_SPLIT);
                        if (overflow) return;
                        prog[sp].x = sp + 1;
                        splits.push_back(sp);
                        gen(k);
                    }
                    if (overflow) return;
                    for (int sp : splits) prog[sp].y = (int) prog.size();
                }
                break;
            }
        }
    }
};

}  // namespace

// A compiled pattern. OP_SET instructions index into sets, so the two vectors belong together;
// matching only reads them.
struct dx_pattern_t {
    std::vector<cset> sets;
    std::vector<inst_t> prog;
};

// Returns a pattern the caller releases with dx_pattern_free(), or null with the reason in *err.
// err may be null. The parser fills p->sets directly, and the unique_ptr frees it on every early
// return.
dx_pattern_t *dx_pattern_compile(const char *pattern, bool icase, int *err) {
    int e = 0;
    if (!err) err = &e;
    *err = 0;
    if (!pattern) return *err = DX_REG_BADPAT, nullptr;
    std::unique_ptr<dx_pattern_t> p(new dx_pattern_t);
    parser_t ps;
    ps.s = pattern;
    ps.len = strlen(pattern);
    ps.icase = icase;
    ps.sets = &p->sets;
    node_p tree = ps.alt();
    if (!tree) return *err = ps.err ? ps.err : DX_REG_BADPAT, nullptr;
    if (!ps.at_end()) return *err = DX_REG_EPAREN, nullptr;  // a "\)" without its "\("
    codegen_t cg;
    cg.gen(tree.get());
    cg.emit(OP_MATCH);
    // Tested after the last emit, so a program that has no room for OP_MATCH is refused too.
    if (cg.overflow) return *err = DX_REG_ESPACE, nullptr;
    p->prog = std::move(cg.prog);
    return p.release();
}

void dx_pattern_free(dx_pattern_t *p) { delete p; }

int dx_pattern_states(const dx_pattern_t *p) { return p ? (int) p->prog.size() : 0; }

// Every position starts a thread at the program's start; each step moves all threads
// over one byte: at most states x (length + 1) thread additions.
bool dx_pattern_match(const dx_pattern_t *p, const char *text, size_t *work) {
    size_t w_local = 0;
    if (!work) work = &w_local;
    *work = 0;
    if (!p || !text) return false;
    const size_t n = strlen(text), ns = p->prog.size();
    std::vector<int> cur, next, stack;
    // Holds the last position at which each instruction was added; -1 keeps them all unmarked at
    // position 0.
    std::vector<size_t> mark(ns, (size_t) -1);
    cur.reserve(ns), next.reserve(ns), stack.reserve(ns);
    size_t gen = 0;
    // Adds pc and what it reaches without reading; true when the match state is reached.
    auto add = [&](std::vector<int> &list, int pc0, size_t at) {
        stack.clear();
        stack.push_back(pc0);
        while (!stack.empty()) {
            int pc = stack.back();
            stack.pop_back();
            // Bounds the work to one visit per instruction and position. It also ends loops that
            // read nothing, such as "\(a*\)*", where the jump leads back to a split already seen.
            if (mark[pc] == gen) continue;
            mark[pc] = gen;
            (*work)++;
            const inst_t &in = p->prog[pc];
            switch (in.op) {
                case OP_MATCH: return true;
                case OP_JMP: stack.push_back(in.x); break;
                case OP_SPLIT:
                    stack.push_back(in.y);
                    stack.push_back(in.x);
                    break;
                case OP_BOL:
                    // Position 0 is the only line start; a newline in the text does not count.
                    // Elsewhere the thread ends here.
                    if (at == 0) stack.push_back(pc + 1);
                    break;
                case OP_EOL:
                    if (at == n) stack.push_back(pc + 1);
                    break;
                case OP_SET: list.push_back(pc); break;
            }
        }
        return false;
    };
    for (size_t i = 0;; i++) {
        // States added at position i share one mark generation.
        if (add(cur, 0, i)) return true;
        // Tested after the add, so a pattern that can match the empty string, such as "$", still
        // gets its chance at the text's end.
        if (i == n) return false;
        unsigned char ch = (unsigned char) text[i];
        // From here on marks belong to position i + 1. For "a$" on "ba", the thread started at 1
        // reads 'a', passes the end test at 2 and matches.
        gen++;
        next.clear();
        for (int pc : cur)
            if (p->sets[p->prog[pc].x][ch] && add(next, pc + 1, i + 1)) return true;
        std::swap(cur, next);
    }
}

namespace {

inline unsigned char fold(unsigned char c, bool icase) { return icase ? (unsigned char) tolower(c) : c; }

// Length of the pattern element at p (a character, '?', a bracket or a quoted
// character); *hit whether it matches ch.
size_t wild_element(const char *p, unsigned char ch, bool icase, bool *hit) {
    unsigned char c = fold(ch, icase);
    if (*p == '?') return *hit = true, 1;
    // A backslash that ends the pattern has nothing to quote and is compared as itself.
    if (*p == '\\' && p[1]) return *hit = fold((unsigned char) p[1], icase) == c, 2;
    if (*p == '[') {
        const char *q = p + 1;
        bool neg = *q == '!' || *q == '^';
        if (neg) q++;
        bool in = false, first = true;
        while (*q && (*q != ']' || first)) {
            first = false;
            unsigned char lo = (unsigned char) *q;
            if (lo == '\\' && q[1]) lo = (unsigned char) *++q;
            unsigned char hi = lo;
            if (q[1] == '-' && q[2] && q[2] != ']') {
                hi = (unsigned char) q[2];
                q += 2;
            }
            q++;
            // x is an int because a byte would wrap at 255 and never pass hi. A reversed range
            // such as "z-a" runs zero times and matches nothing, where the regular expressions
            // report an error.
            for (int x = lo; x <= hi; x++)
                if (fold((unsigned char) x, icase) == c) in = true;
        }
        if (*q == ']') return *hit = in != neg, (size_t) (q + 1 - p);
        // No closing bracket: the '[' is an ordinary character.
    }
    return *hit = fold((unsigned char) *p, icase) == c, 1;
}

}  // namespace

// The pattern has to cover the whole text, not a part of it. *work counts the element comparisons.
bool dx_wild_match(const char *pat, const char *text, bool icase, size_t *work) {
    size_t w_local = 0;
    if (!work) work = &w_local;
    *work = 0;
    if (!pat || !text) return false;
    const char *p = pat, *t = text;
    const char *star_p = nullptr, *star_t = nullptr;
    while (*t) {
        if (*p == '*') {
            while (*p == '*') p++;
            if (!*p) return true;
            // Remembers where to resume. For "a*bc" on "abxbc" the star first covers nothing; 'c'
            // fails against 'x', the star grows to "b", then "bx", and "bc" fits the rest.
            star_p = p, star_t = t;
            continue;
        }
        bool hit = false;
        (*work)++;
        // With the pattern used up and text left, hit stays false and the last star has to take
        // one more byte.
        size_t l = *p ? wild_element(p, (unsigned char) *t, icase, &hit) : 0;
        if (*p && hit) {
            p += l;
            t++;
        } else if (star_p) {
            // Only the last star backs up: each text position is tried once per star.
            p = star_p;
            t = ++star_t;
        } else {
            return false;
        }
    }
    while (*p == '*') p++;
    // The text is used up, so only stars may remain. An empty pattern therefore matches only an
    // empty text.
    return !*p;
}

bool dx_contains(const char *text, const char *needle, bool case_sens) {
    // No needle means no filter: this comes before the text test, so even a null text passes.
    if (!needle || !*needle) return true;
    if (!text) return false;
    return case_sens ? strstr(text, needle) != nullptr : strcasestr(text, needle) != nullptr;
}
