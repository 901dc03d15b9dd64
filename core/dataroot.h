// The data root: where everything lives, the placement rule it must pass,
// and the one-time move of the older "LodraData"/".lodra" layout.
//
// Layout of a data root (every name relative to it):
//
//   path                          what                               written by
//   ----------------------------  ---------------------------------  ------------------------
//   .kestro/                      metadata folder
//   .kestro/identity.txt          suite, secret and public key (hex) engine (created once,
//                                 owner-only, flushed to disk        replace_file, 0600)
//   .kestro/settings.txt          "name=" + hex of the display name  engine (replace_file)
//   .kestro/social/friends.txt    friend book, tab-separated         core/friends FriendBook::save
//   .kestro/social/chat.log       chat history, tab-separated, at    core/friends ChatLog::save
//                                 most 4000 lines; appended to       (appends, or replace_file
//                                 or rewritten whole                 with exchange)
//   .kestro/social/chat.log.tmp   previous version of chat.log       ChatLog::save (exchange);
//                                 after a whole rewrite; removed     never holds cleared texts
//                                 by the first save after a clear
//   .kestro/index/objects.idx     dedup index, "|"-separated,        dedup ObjectStore::save
//                                 appended to (not flushed) or       (appends, or replace_file
//                                 rewritten whole (flushed)          durable)
//   .kestro/digests.txt           the sender's remembered digests:   engine DigestCache::save
//                                 SHA-256 and chunk lengths of files  (replace_file, once per
//                                 sent before, keyed by device,       batch that scanned a
//                                 inode, size and both times; at      settled file; not
//                                 most 4096 files, checksummed        flushed)
//   .kestro/partial/<sha-256>-    record of a part file kept for     engine PartialFiles
//     <size>.txt                  resuming: its path, which chunks   (replace_file, not
//                                 it holds; removed with the part    flushed; every 8 MiB
//                                 after 7 days or beyond 16 GiB      received and when cut)
//   <any file>.tmp                the next version of that file      platform::replace_file;
//                                 while it is written; gone after    left only by a crash
//   文档/ 图片/ 视频/ 音频/         received files by category, the   engine batch receiver
//   压缩包/ 程序/ 其他/             sender's folders kept below        through core/storage
//   <received file>.kestropart    a file while it arrives; renamed   core/storage LandingZone
//                                 to its final name when verified;   (deleted when abandoned,
//                                 from 4 MiB on kept when cut off,   unless kept for resuming)
//                                 with a record under partial/
//   .lodra/                       metadata folder of the older       older versions; renamed
//                                 layout                             or copied by `resolve`
//
// Beside the root, a sibling "LodraData" may hold the older layout; `resolve`
// moves or copies it into the root once and never deletes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestro {

namespace fs = std::filesystem;

inline constexpr const char* kMetaDir = ".kestro";
inline constexpr const char* kLegacyMetaDir = ".lodra";
inline constexpr const char* kLegacyRootName = "LodraData";

fs::path identity_file(const fs::path& root);
fs::path legacy_identity_file(const fs::path& root);

// Renames root/.lodra to root/.kestro when only the first exists.
Status promote_meta_dir(const fs::path& root);

// Recursive copy; the first failing entry ends it, what was copied stays.
Status copy_tree(const fs::path& from, const fs::path& to);

struct ResolvedRoot {
    fs::path path;
    std::optional<std::string> notice;
    bool migrated = false;
};

// Picks the root to use, migrating an older sibling layout once. Never
// fails. An identity of the older layout is never lost: the returned root
// exists whenever the older one did, and holds the identity at
// identity_file(path), where the engine reads it (copied there from
// .lodra when needed; the older file stays).
ResolvedRoot resolve(const fs::path& root);

enum class PathStyle { Windows, Posix };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// Absoluteness as the given platform defines it, judged on the text alone.
bool is_absolute_path_text(std::string_view text, PathStyle style);

// Placement rule for the data root and the dedup index folder: absolute,
// and never on drive C: (checked on the text, on every platform), also when
// reached as "\\?\C:", "\\.\C:", the local machine's share
// "\\localhost\C$" (or 127.0.0.1) or "\\?\UNC\localhost\C$".
Status ensure_not_system_drive_text(std::string_view text, PathStyle style);
Status ensure_not_system_drive(const fs::path& path);

}  // namespace kestro
