/* What header_c99_test.c offers to the C++ tests. */
#ifndef CORVANE_TESTS_HEADER_C99_TEST_H
#define CORVANE_TESTS_HEADER_C99_TEST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One size, offset or constant as the C compiler sees it. */
typedef struct C99LayoutEntry {
    const char* name;
    size_t value;
} C99LayoutEntry;

const C99LayoutEntry* c99_layout(size_t* count);
int c99_callbacks_assignable(void);
int32_t c99_get_version(char* buffer, size_t capacity, size_t* required);

#ifdef __cplusplus
}
#endif

#endif
