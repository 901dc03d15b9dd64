/* Compiled as C against the public header only: the header must be C, and
 * the engine-free functions must behave for a plain C host. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "engine/kestro.h"

static int failures = 0;

#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                              \
        }                                                            \
    } while (0)

static void expect_last_error(const char* expected) {
    char* e = kestro_last_error();
    if (expected == NULL) {
        CHECK(e == NULL);
    } else {
        CHECK(e != NULL && strcmp(e, expected) == 0);
    }
    kestro_string_free(e);
}

static void* failing_thread(void* arg) {
    (void)arg;
    kestro_check_data_root("C:\\elsewhere");
    return NULL;
}

int main(void) {
    CHECK(strcmp(kestro_version(), "0.1.0-alpha.1") == 0);
    CHECK(kestro_version() == kestro_version());
    CHECK(kestro_protocol_version() == 2);

    CHECK(kestro_check_data_root("C:\\x") == -3);
    expect_last_error("策略拒绝：Kestro 禁止将数据目录或去重索引放在系统盘（C:）。请在首次运行时另选数据目录。");
    /* The text stays until something replaces or clears it. */
    expect_last_error("策略拒绝：Kestro 禁止将数据目录或去重索引放在系统盘（C:）。请在首次运行时另选数据目录。");

    CHECK(kestro_check_data_root("data/x") == -3);
    expect_last_error("策略拒绝：数据目录必须使用绝对路径，且不得位于系统盘。");

    CHECK(kestro_check_data_root(NULL) == -2);
    expect_last_error("路径参数为空或非法 UTF-8");
    CHECK(kestro_check_data_root("/tmp/\xff\xfe") == -2);

#if defined(_WIN32)
    CHECK(kestro_check_data_root("D:\\KestroData") == 0);
#else
    CHECK(kestro_check_data_root("/srv/KestroData") == 0);
#endif
    expect_last_error(NULL);

    /* Another thread's failure never reaches this thread. */
    pthread_t t;
    pthread_create(&t, NULL, failing_thread, NULL);
    pthread_join(t, NULL);
    expect_last_error(NULL);

    kestro_string_free(NULL);
    if (failures == 0) printf("c interface check passed\n");
    return failures == 0 ? 0 : 1;
}
