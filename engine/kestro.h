/* Kestro engine: the flat C interface through which hosts (the desktop
 * window, kestro-cli) drive the engine. C++ hosts may use engine/kestro.hpp,
 * a header-only layer of owning handles and event values over this one.
 *
 * Strings
 *   Every string passed in is NUL-terminated UTF-8; text that is not valid
 *   UTF-8 is refused with the function's own message, never repaired. Every
 *   char* returned belongs to the caller and is released with
 *   kestro_string_free (the one exception: kestro_version). A returned text
 *   never holds a NUL before its end.
 *
 * Results and errors
 *   Status functions return 0 on success and -1 on failure (kestro_check_data_
 *   root has its own codes). A failure stores a message for the user as the
 *   calling thread's last error (kestro_last_error). Success leaves an older
 *   last error in place, except in the functions that say they clear it.
 *   Nothing here throws and nothing ends the process on bad input.
 *
 * Threads
 *   A KestroGuiEngine is driven from one thread at a time (a window's GUI
 *   thread); its functions are not safe to call on the same handle from
 *   two threads at once. Different handles are independent. The engine runs
 *   its own threads: the receive loop, one worker for the running background
 *   operation, and the scan. They never call the host: everything they have
 *   to say arrives as events, which the host drains with kestro_gui_poll
 *   (the desktop window polls every 60 ms, up to 256 events a tick). The
 *   queue keeps the newest 4096 events; older ones are dropped.
 *
 * Blocking
 *   No function waits for the network or for the user. Functions that end
 *   engine threads (kestro_gui_stop, kestro_gui_listen when it replaces a
 *   loop, kestro_gui_scan(engine, 0), kestro_gui_engine_free) return within
 *   one second in every state. Functions that touch files (engine creation,
 *   kestro_gui_set_name, kestro_gui_remove_friend, kestro_gui_clear_chat)
 *   write small files under the data root. Background operations
 *   (kestro_gui_send, kestro_gui_send_files, kestro_gui_send_text,
 *   kestro_gui_add_friend) check their arguments, start the worker and
 *   return; only one runs at a time, and their outcome arrives as events.
 *
 * Questions to the user
 *   A comparison code (KESTRO_EVENT_SAS_CODE, the code in `text`) is
 *   answered with kestro_gui_confirm_code, naming the code the user saw; a
 *   friend request (KESTRO_EVENT_INCOMING_FRIEND_REQUEST) with
 *   kestro_gui_answer_friend_request_from, naming the requester's device
 *   id. An answer settles exactly the question it names and no other, so
 *   a yes meant for the code on screen never reaches a second comparison
 *   that opened meanwhile. A question unanswered for 600 s, whose peer
 *   hung up, or ended by kestro_gui_stop or kestro_gui_engine_free, counts
 *   as no; the first three are announced with KESTRO_EVENT_QUESTION_CLOSED
 *   (value1 0 for a comparison, 1 for a friend request; `text` the code or
 *   the device id; `detail` why, for the user), so the host can take the
 *   question off the screen. */
#ifndef KESTRO_H
#define KESTRO_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The engine's version, "0.1.0-alpha.1": static text, never release it. */
const char* kestro_version(void);
/* The highest version of the engine-to-engine protocol this engine speaks
 * (2); it still answers engines that speak only 1. */
uint8_t kestro_protocol_version(void);

/* A copy of the calling thread's last error (owned by the caller), or NULL
 * when there is none. The error stays in place; this call cannot fail in a
 * way that changes it. */
char* kestro_last_error(void);
/* Releases a text returned by this interface; NULL is ignored. */
void kestro_string_free(char* text);

/* Whether `path` may serve as a data root (absolute, not on the system
 * drive): 0 acceptable; -2 NULL or not UTF-8; -3 refused, the last error
 * says why. Clears the last error first; touches no file. */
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
    KESTRO_EVENT_POLICY_REFUSED = 17,
    KESTRO_EVENT_QUESTION_CLOSED = 18
};

/* Fixed-size record filled by kestro_gui_poll; texts are NUL-terminated
 * UTF-8 cut at a character boundary, zero-filled after the NUL. A text that
 * carries a JSON object (kinds 10, 12, 13, 14) is always a whole object:
 * a long name or message is shortened inside its string, ending in "…". */
typedef struct KestroEvent {
    uint32_t kind;
    int64_t value1;
    int64_t value2;
    char text[512];
    char detail[1024];
} KestroEvent;

/* ---- Life of an engine ------------------------------------------------ */

/* Opens the engine on a data root: checks the path (absolute, not on the
 * system drive), migrates an older layout once, creates the folder, loads or
 * creates the device identity (.kestro/identity.txt, owner-only) and loads
 * the display name, friend book and chat log. Starts no thread and opens no
 * socket. Returns a handle the caller owns until kestro_gui_engine_free, or
 * NULL with the last error set. Reads and writes a few small files. */
KestroGuiEngine* kestro_gui_engine_new(const char* data_root);

/* Stops everything and releases the handle: questions on display are
 * declined, connections are cut (a file being received is never committed,
 * though from 4 MiB on its part file is kept so that the same file sent
 * again continues; files already completed stay), a file being sent stops at its
 * next chunk, and every engine thread has ended when this returns, within
 * one second. Nothing of this engine touches the data root afterwards, so a
 * new engine may open the same root at once. NULL is ignored; the handle
 * must not be used again. */
void kestro_gui_engine_free(KestroGuiEngine* engine);

/* The data root in use (after migration), owned; NULL for a NULL handle. */
char* kestro_gui_data_root(const KestroGuiEngine* engine);

/* Changes the display name peers see from the next connection on: trimmed,
 * 1 to 32 characters; saved to .kestro/settings.txt before it takes effect. */
int32_t kestro_gui_set_name(KestroGuiEngine* engine, const char* name);

/* ---- Events and state ------------------------------------------------- */

/* Moves the oldest event into *out and returns 1; returns 0 (with
 * out->kind = 0) when none waits, and 0 without touching anything for a
 * NULL handle or record. Never blocks beyond a short lock. */
int32_t kestro_gui_poll(KestroGuiEngine* engine, KestroEvent* out);

/* True while a background operation runs or the receive loop serves a
 * connection; false for NULL. */
bool kestro_gui_is_busy(const KestroGuiEngine* engine);

/* Starts receiving on TCP `port` (0: any free port) on all IPv4 addresses;
 * KESTRO_EVENT_LISTENING follows with the port in value1. A running loop is
 * replaced; when the new port cannot be bound the running loop keeps its
 * port and the call fails. Refused while a background operation runs.
 * Returns within one second. */
int32_t kestro_gui_listen(KestroGuiEngine* engine, uint16_t port);

/* Stops receiving: the listening port is released, a connection being
 * served is cut (an incoming batch ends with the files it completed; the
 * file in progress is never saved half, though from 4 MiB on its part file
 * is kept so that the same file sent again continues where it stopped),
 * and questions on display are declined. A running send is not cut: it
 * ends before its next file.
 * A scan goes on. Emits the notice "已停止". Returns within one second. */
int32_t kestro_gui_stop(KestroGuiEngine* engine);

/* on != 0: starts announcing this device and reporting others
 * (KESTRO_EVENT_PEER_FOUND) on the LAN; a running scan is left as it is.
 * on == 0: ends the scan (KESTRO_EVENT_SCAN_ENDED follows); returns within
 * one second. */
int32_t kestro_gui_scan(KestroGuiEngine* engine, int32_t on);

/* ---- Friends and conversations ---------------------------------------- */

/* The conversation log holds at most this many entries over all friends
 * together: an append beyond it drops the oldest entry, whoever's it is
 * (loading a longer file keeps its newest entries). A friend's entries can
 * thus leave the log without that friend's "last" entry changing; a host
 * that keeps conversations it read follows the drops with this number. */
#define KESTRO_CHAT_LOG_CAPACITY 4000

/* Background: connects to "IP:port", runs the key agreement and shows a
 * comparison code on both sides (KESTRO_EVENT_SAS_CODE); when both users
 * confirm and the peer accepts, both store each other
 * (KESTRO_EVENT_FRIEND_ADDED). Failures arrive as KESTRO_EVENT_ERROR. */
int32_t kestro_gui_add_friend(KestroGuiEngine* engine, const char* address);
/* Answers the friend request of `device_id` (as in the request's JSON;
 * accept != 0: yes). Fails when that request is no longer on display (the
 * requester left, the time ran out) or none is. */
int32_t kestro_gui_answer_friend_request_from(KestroGuiEngine* engine, const char* device_id, int32_t accept);
/* Answers the comparison that shows `code` (the text of its
 * KESTRO_EVENT_SAS_CODE; spaces do not matter; match != 0: the codes are
 * the same). Fails when that comparison is no longer open or none is. */
int32_t kestro_gui_confirm_code(KestroGuiEngine* engine, const char* code, int32_t match);
/* The same without naming the question: answers the one friend request or
 * comparison on display, and fails when none or more than one is open
 * (then only the functions above can tell which one the user meant). */
int32_t kestro_gui_answer_friend_request(KestroGuiEngine* engine, int32_t accept);
int32_t kestro_gui_confirm(KestroGuiEngine* engine, int32_t match);
/* Removes a friend and its conversation, from memory and from disk. */
int32_t kestro_gui_remove_friend(KestroGuiEngine* engine, const char* device_id);
/* The friends as a JSON array, owned; NULL for a NULL handle. */
char* kestro_gui_friends_json(KestroGuiEngine* engine);
/* One conversation as a JSON array, oldest first, owned ("[]" for a NULL
 * or non-UTF-8 id); NULL for a NULL handle. */
char* kestro_gui_chat_json(KestroGuiEngine* engine, const char* device_id);
/* Empties one conversation, in memory and on disk. */
int32_t kestro_gui_clear_chat(KestroGuiEngine* engine, const char* device_id);
/* This device (id, name, LAN address with the listening port, fingerprint,
 * whether it listens) as a JSON object, owned; NULL for a NULL handle. */
char* kestro_gui_self_json(KestroGuiEngine* engine);
/* This device's id, name and fingerprint as a JSON object, owned. */
char* kestro_gui_identity_json(KestroGuiEngine* engine);

/* ---- Sending (background operations) ---------------------------------- */

/* Sends files to "IP:port", pairing first when that address is no friend's.
 * Each file is read through once before the connection opens, then sent
 * with only the chunks the receiver lacks (held whole, kept from a transfer
 * that was cut off, or, over protocol 2, found in other files it holds).
 * A path may name a folder: every file inside it, through its subfolders,
 * is sent under its path from the folder's parent ("项目/图纸/a.dwg"), and
 * lands in a folder of that name within its category folder. A folder with
 * no file in it fails the send with an error that names it.
 * Progress and the outcome arrive as events, on both sides alike:
 * KESTRO_EVENT_FILE_STARTED opens each file (`text` its name, value2 its
 * size, `detail` the device id of the friend at the other end, the receiver
 * when sending and the sender when receiving, so that a host can show the
 * transfer in that friend's conversation), KESTRO_EVENT_PROGRESS counts
 * chunk bytes sent (value1) against those the receiver asked for (value2),
 * and KESTRO_EVENT_FILE_DONE's value1 is the chunk bytes that crossed the
 * network. A rule's refusal (not paired, cancelled) arrives as
 * KESTRO_EVENT_POLICY_REFUSED. */
int32_t kestro_gui_send(KestroGuiEngine* engine, const char* address, const char* const* paths,
                        int32_t count);
/* Sends files to a friend at its stored address; as kestro_gui_send. */
int32_t kestro_gui_send_files(KestroGuiEngine* engine, const char* device_id,
                              const char* const* paths, int32_t count);
/* Sends one text message to a friend; the conversation records it as sent
 * or failed (KESTRO_EVENT_REFRESH follows either way). */
int32_t kestro_gui_send_text(KestroGuiEngine* engine, const char* device_id, const char* text);

/* ---- Addresses -------------------------------------------------------- */

/* This device's LAN address ("IP" or "IP:port" while listening), or
 * "本机地址未知", owned; NULL for a NULL handle. Sends no packet. */
char* kestro_gui_local_address(KestroGuiEngine* engine);
/* The cipher suite of this device's identity, described as the probe engine
 * does; NULL for a null handle. */
char* kestro_gui_crypto_suite(const KestroGuiEngine* engine);
/* A typed "IP:port" as the JSON description of a peer, owned, or NULL with
 * the last error set. Clears the last error first; no network. */
char* kestro_peer_from_address(const char* address);

/* ---- Probe engine ----------------------------------------------------- */

/* What a data root, display name and suite would give, without network:
 * the suite's description, a device id, and the size of the root's dedup
 * index. The window does not use it; it is there for other hosts. Its text
 * getters return NULL for a NULL handle, with the last error "引擎句柄为空". */

typedef struct KestroEngine KestroEngine;

/* Opens a probe on `data_root` (non-NULL UTF-8, not on the system drive)
 * with `display_name` (NULL or not UTF-8: "Kestro 设备") and the GM suite
 * when gm != 0. Clears the last error first. Returns a handle the caller
 * owns until kestro_engine_free, or NULL with the last error set. Reads the
 * root's dedup index (an unreadable one counts as empty); no network, no
 * thread. */
KestroEngine* kestro_engine_new(const char* data_root, const char* display_name, int32_t gm);
/* Releases a probe; NULL is ignored. */
void kestro_engine_free(KestroEngine* engine);
/* The same function under a second name that older hosts link against. */
void kestro_engine_free_v2(KestroEngine* engine);
/* The suite's description, "X25519 + HKDF-SHA256 + AES-256-GCM（SHA-256 /
 * HKDF-SHA256 / AES-256-GCM）" or the GM one; owned. Clears the last error
 * first. */
char* kestro_engine_crypto_suite(const KestroEngine* engine);
/* The data root as given; owned. Clears the last error first. */
char* kestro_engine_data_root(const KestroEngine* engine);
/* A device id derived from the root and the name, 32 lowercase hex digits
 * (the same inputs always give the same id); owned. Clears the last error
 * first. */
char* kestro_engine_device_id(const KestroEngine* engine);
/* The display name in use; owned. Clears the last error first. */
char* kestro_engine_display_name(const KestroEngine* engine);
/* Objects in the root's dedup index; 0 for NULL. */
uint64_t kestro_engine_indexed_objects(const KestroEngine* engine);
/* Distinct chunks in the root's dedup index; 0 for NULL. */
uint64_t kestro_engine_unique_chunks(const KestroEngine* engine);

#ifdef __cplusplus
}
#endif

#endif /* KESTRO_H */
