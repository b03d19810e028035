#pragma once
// Label filters that listeners type: a POSIX basic regular expression compiled to a
// Thompson automaton and matched by state-set simulation (no back-references), so the
// work is bounded by pattern states x text length whatever the pattern; and shell
// wild-card patterns matched in at most pattern x text steps.
#include <cstddef>

// Compile error codes as regcomp gives them.
#define DX_REG_BADPAT 2
#define DX_REG_ECTYPE 4
#define DX_REG_EESCAPE 5
#define DX_REG_ESUBREG 6
#define DX_REG_EBRACK 7
#define DX_REG_EPAREN 8
#define DX_REG_EBRACE 9
#define DX_REG_BADBR 10
#define DX_REG_ERANGE 11
#define DX_REG_ESPACE 12
#define DX_REG_BADRPT 13

// Program size limit (after interval expansion): the bound of the per-character work.
#define DX_PATTERN_MAX_STATES 4096

struct dx_pattern_t;
// Null with *err set when the pattern is refused.
dx_pattern_t *dx_pattern_compile(const char *pattern, bool icase, int *err);
void dx_pattern_free(dx_pattern_t *p);
// Whether the pattern matches somewhere in the text. *work (may be null): the automaton
// states visited, at most states x (text length + 1).
bool dx_pattern_match(const dx_pattern_t *p, const char *text, size_t *work = nullptr);
int dx_pattern_states(const dx_pattern_t *p);

// Shell wild-card match of the whole text: * ? [...] [!...] and \ quoting.
// *work (may be null): the pattern elements compared, at most (pattern length + 1) x
// (text length + 1).
bool dx_wild_match(const char *pattern, const char *text, bool icase, size_t *work = nullptr);
// Substring test, case-insensitive unless case_sens.
bool dx_contains(const char *text, const char *needle, bool case_sens);
