/* Kestro engine: the flat C interface through which hosts drive the engine.
 *
 * Strings passed in are NUL-terminated UTF-8. Strings returned as char* belong
 * to the caller and are released with kestro_string_free (except
 * kestro_version). Status results: 0 success, -1 failure with the calling
 * thread's last error set. */
#ifndef KESTRO_H
#define KESTRO_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Static text; never release it. */
const char* kestro_version(void);
uint8_t kestro_protocol_version(void);

/* Copy of the calling thread's last error, or NULL when there is none. */
char* kestro_last_error(void);
void kestro_string_free(char* text);

/* 0 acceptable; -2 null or not UTF-8; -3 refused (last error says why). */
int32_t kestro_check_data_root(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* KESTRO_H */
