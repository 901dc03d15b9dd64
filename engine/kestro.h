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

/* ---- Main engine ------------------------------------------------------ */

typedef struct KestroGuiEngine KestroGuiEngine;

/* Event kinds carried in KestroEvent.kind (0 = no event). */
enum {
    KESTRO_EVENT_LISTENING = 1,
    KESTRO_EVENT_PEER_CONNECTED = 2,
    KESTRO_EVENT_SAS_CODE = 3,
    KESTRO_EVENT_PROGRESS = 4,
    KESTRO_EVENT_FILE_DONE = 5,
    KESTRO_EVENT_BATCH_DONE = 6,
    KESTRO_EVENT_ERROR = 7,
    KESTRO_EVENT_NOTICE = 8,
    KESTRO_EVENT_FILE_STARTED = 9,
    KESTRO_EVENT_PEER_FOUND = 10,
    KESTRO_EVENT_SCAN_ENDED = 11,
    KESTRO_EVENT_INCOMING_FRIEND_REQUEST = 12,
    KESTRO_EVENT_FRIEND_ADDED = 13,
    KESTRO_EVENT_MESSAGE_RECEIVED = 14,
    KESTRO_EVENT_REFRESH = 16,
    KESTRO_EVENT_POLICY_REFUSED = 17
};

/* Fixed-size record filled by kestro_gui_poll; texts are NUL-terminated
 * UTF-8 cut at a character boundary, zero-filled after the NUL. */
typedef struct KestroEvent {
    uint32_t kind;
    int64_t value1;
    int64_t value2;
    char text[512];
    char detail[1024];
} KestroEvent;

KestroGuiEngine* kestro_gui_engine_new(const char* data_root);
void kestro_gui_engine_free(KestroGuiEngine* engine);
char* kestro_gui_data_root(const KestroGuiEngine* engine);
int32_t kestro_gui_set_name(KestroGuiEngine* engine, const char* name);

int32_t kestro_gui_poll(KestroGuiEngine* engine, KestroEvent* out);
bool kestro_gui_is_busy(const KestroGuiEngine* engine);
int32_t kestro_gui_listen(KestroGuiEngine* engine, uint16_t port);
int32_t kestro_gui_stop(KestroGuiEngine* engine);
int32_t kestro_gui_scan(KestroGuiEngine* engine, int32_t on);

int32_t kestro_gui_add_friend(KestroGuiEngine* engine, const char* address);
int32_t kestro_gui_answer_friend_request(KestroGuiEngine* engine, int32_t accept);
int32_t kestro_gui_confirm(KestroGuiEngine* engine, int32_t match);
int32_t kestro_gui_remove_friend(KestroGuiEngine* engine, const char* device_id);
char* kestro_gui_friends_json(KestroGuiEngine* engine);
char* kestro_gui_chat_json(KestroGuiEngine* engine, const char* device_id);
int32_t kestro_gui_clear_chat(KestroGuiEngine* engine, const char* device_id);
char* kestro_gui_self_json(KestroGuiEngine* engine);
char* kestro_gui_identity_json(KestroGuiEngine* engine);

int32_t kestro_gui_send(KestroGuiEngine* engine, const char* address, const char* const* paths,
                        int32_t count);
int32_t kestro_gui_send_files(KestroGuiEngine* engine, const char* device_id,
                              const char* const* paths, int32_t count);
int32_t kestro_gui_send_text(KestroGuiEngine* engine, const char* device_id, const char* text);

char* kestro_gui_local_address(KestroGuiEngine* engine);
/* The cipher suite of this device's identity, described as the probe engine
 * does; NULL for a null handle. */
char* kestro_gui_crypto_suite(const KestroGuiEngine* engine);
char* kestro_peer_from_address(const char* address);

/* ---- Probe engine ----------------------------------------------------- */

typedef struct KestroEngine KestroEngine;

KestroEngine* kestro_engine_new(const char* data_root, const char* display_name, int32_t gm);
void kestro_engine_free(KestroEngine* engine);
void kestro_engine_free_v2(KestroEngine* engine);
char* kestro_engine_crypto_suite(const KestroEngine* engine);
char* kestro_engine_data_root(const KestroEngine* engine);
char* kestro_engine_device_id(const KestroEngine* engine);
char* kestro_engine_display_name(const KestroEngine* engine);
uint64_t kestro_engine_indexed_objects(const KestroEngine* engine);
uint64_t kestro_engine_unique_chunks(const KestroEngine* engine);

#ifdef __cplusplus
}
#endif

#endif /* KESTRO_H */
