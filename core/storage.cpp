// Part files of received data and their durable, non-overwriting commit.
#include "core/storage.h"

#include <cerrno>
#include <cstdio>

#include "core/classify.h"
#include "platform/files.h"

namespace kestro {

namespace {

// A large file is handed to the disk while it arrives instead of all at
// once when it is committed.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

KestroError exists_error(const fs::path& final_path) {
    return KestroError::io("目标文件已存在，拒绝覆盖：" + path_to_utf8(final_path));
}

}  // namespace

fs::path part_path_for(const fs::path& path) {
    constexpr std::string_view kSuffix = ".kestropart";
    const std::string name = path_to_utf8(path.filename());
    // A final name beyond the limit cannot land anyway; its part file then
    // fails at once, before any content moves.
    if (name.size() + kSuffix.size() <= kMaxNameBytes || name.size() > kMaxNameBytes) {
        fs::path part = path;
        part += kSuffix;
        return part;
    }
    // A name near the limit leaves no room for the suffix: the part file gets
    // the name shortened, told apart from other shortened names by a hash of
    // the whole name (FNV-1a, the same in every run).
    std::uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    char mark[10];
    std::snprintf(mark, sizeof mark, "~%08x", h);
    std::string shortened = fit_name(name, kMaxNameBytes - kSuffix.size() - 9);
    // fit_name may keep an extension; the part file's own suffix follows it.
    return path.parent_path() / path_from_utf8(shortened + mark + std::string(kSuffix));
}

Result<LandingZone> LandingZone::create(fs::path final_path) {
    fs::path part = part_path_for(final_path);
    // Another reception, in this process or another on the same data root,
    // may have chosen the same name a moment ago: the name goes to whoever
    // creates the file first, and nobody truncates another's part.
    auto created = platform::File::open(part, platform::File::Access::ReadWrite, platform::File::Create::New);
    if (!created) {
        return fail(KestroError::io("创建落盘文件失败（" + path_to_utf8(part) + "）：" + created.error().detail));
    }
    const int fd = created->release();
    LandingZone zone(std::move(final_path), std::move(part), fd);
    // Held until the landing ends: a clean-up never removes a part in use.
    // Only a clean-up looking at this very file can hold it now, briefly.
    if (auto locked = platform::lock_file(fd); !locked) {
        return fail(KestroError::io("创建落盘文件失败（" + path_to_utf8(zone.part_path_) + "）：" +
                                    locked.error().detail));
    }
    return zone;
}

Result<LandingZone> LandingZone::reopen(fs::path final_path, const fs::path& kept_part) {
    auto refused = [&](const std::string& why) {
        return fail(KestroError::io("打开续传文件失败（" + path_to_utf8(kept_part) + "）：" + why));
    };
    auto kept = platform::File::open_no_follow(kept_part, platform::File::Access::ReadWrite);
    if (!kept) return refused(kept.error().detail);
    const int fd = kept->release();
    // Closed unless the landing takes it; the part file itself stays.
    LandingZone zone(final_path, kept_part, fd);
    zone.owns_ = false;
    auto locked = platform::try_lock_file(fd);
    if (!locked) return refused(locked.error().detail);
    // Whoever holds it is receiving into it, or removing it.
    if (!*locked || !platform::names_open_file(kept_part, fd)) return refused("正被另一次接收使用");
    fs::path part = part_path_for(final_path);
    if (part != kept_part) {
        auto moved = platform::rename_no_replace(kept_part, part);
        if (!moved) return refused(moved.error().detail);
        if (!*moved) return refused("新的临时文件名已被占用：" + path_to_utf8(part));
        zone.part_path_ = std::move(part);
    }
    zone.owns_ = true;
    return zone;
}

void LandingZone::keep() {
    close_handle();
    owns_ = false;
}

LandingZone::LandingZone(fs::path final_path, fs::path part_path)
    : final_path_(std::move(final_path)), part_path_(std::move(part_path)) {}

LandingZone::LandingZone(fs::path final_path, fs::path part_path, int fd)
    : final_path_(std::move(final_path)), part_path_(std::move(part_path)), fd_(fd) {}

LandingZone::LandingZone(LandingZone&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      part_path_(std::move(other.part_path_)),
      fd_(other.fd_),
      unsubmitted_(other.unsubmitted_),
      committed_(other.committed_),
      owns_(other.owns_) {
    other.fd_ = -1;
    other.owns_ = false;
}

LandingZone& LandingZone::operator=(LandingZone&& other) noexcept {
    if (this != &other) {
        discard();
        final_path_ = std::move(other.final_path_);
        part_path_ = std::move(other.part_path_);
        fd_ = other.fd_;
        unsubmitted_ = other.unsubmitted_;
        committed_ = other.committed_;
        owns_ = other.owns_;
        other.fd_ = -1;
        other.owns_ = false;
    }
    return *this;
}

LandingZone::~LandingZone() { discard(); }

void LandingZone::close_handle() {
    if (fd_ >= 0) (void)platform::File(fd_).close();
    fd_ = -1;
}

void LandingZone::discard() {
    close_handle();
    if (owns_ && !committed_) {
        std::error_code ec;
        fs::remove(part_path_, ec);
    }
    owns_ = false;
}

Status LandingZone::write_at(std::uint64_t offset, ByteView data) {
    if (fd_ < 0) return fail(KestroError::from_errno(EBADF));
    if (auto written = platform::write_at(fd_, offset, data); !written) return written;
    unsubmitted_ += data.size();
    if (unsubmitted_ >= kWritebackStep) {
        // Only starts the writeback of the file's dirty pages; it does not
        // wait for them. Durability still comes from the flush at commit.
        platform::start_writeback(fd_);
        unsubmitted_ = 0;
    }
    return {};
}

Result<std::size_t> LandingZone::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (fd_ < 0) return fail(KestroError::from_errno(EBADF));
    return platform::read_at(fd_, offset, out);
}

Result<fs::path> LandingZone::commit(bool flushed) && {
    // Whatever happens, this landing ends here; a failure deletes the part file.
    LandingZone self = std::move(*this);
    return self.commit_here(flushed);
}

// The final name is not looked at beforehand: it may be taken at any time
// up to the rename, and the rename itself refuses to replace anything.
Result<fs::path> LandingZone::commit_here(bool flushed) {
    if (fd_ < 0) {
        auto reopened = platform::File::open(part_path_, platform::File::Access::Write);
        if (!reopened) {
            return fail(KestroError::io("打开临时落盘文件失败（" + path_to_utf8(part_path_) + "）：" +
                                        reopened.error().detail));
        }
        fd_ = reopened->release();
    }
    platform::File part(std::exchange(fd_, -1));
    if (!flushed) {
        if (auto synced = part.sync(); !synced) return fail(KestroError::io("落盘同步失败：" + synced.error().detail));
    }
    if (auto closed = part.close(); !closed) return fail(KestroError::io("落盘同步失败：" + closed.error().detail));

    auto moved = platform::rename_no_replace(part_path_, final_path_);
    if (!moved) {
        return fail(KestroError::io("落盘改名失败（" + path_to_utf8(part_path_) + " → " + path_to_utf8(final_path_) +
                                    "）：" + moved.error().detail));
    }
    if (!*moved) return fail(exists_error(final_path_));
    committed_ = true;
    return final_path_;
}

}  // namespace kestro
