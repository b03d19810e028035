#pragma once
// Tagged allocation helpers. The tag names the use (for example "tokens:%s"); it is not stored.
#include <cstddef>

void *norva_calloc(const char *tag, size_t size);
// Frees *dst and stores a copy of src there (src of 1024 bytes or more is fatal).
void norva_strdup_replace(char **dst, const char *tag, const char *src);
// Grows a table of cur_n elements by add_n zeroed ones (a new table when cur_n is 0).
void *norva_table_realloc(const char *tag, void *cur, int cur_n, int add_n, size_t elem_size);
