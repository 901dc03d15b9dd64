// The landing zone of a received file: a part file beside the final place
// that is flushed and moved into place only when complete, never over an
// existing file, and deleted when the landing is abandoned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/error.h"

namespace kestro {

namespace fs = std::filesystem;

// photo.jpg -> photo.jpg.kestropart in the same folder.
fs::path part_path_for(const fs::path& path);

class LandingZone {
public:
    // Creates part_path_for(final_path), open for reading and writing, only
    // when nothing is there yet (not even a dangling link): a name another
    // reception took first fails, and the caller chooses the next. Failure:
    // Io "创建落盘文件失败（{part}）：{os error}".
    //
    // While a landing has its part file open it holds the file's lock, so
    // that no clean-up in any process removes a part that is being written.
    static Result<LandingZone> create(fs::path final_path);

    // Continues the part file that an earlier, interrupted reception left at
    // `kept_part`, keeping its content, and moves it to
    // part_path_for(final_path) when that is another name. Refused when
    // another landing has it open, or when the new name is taken. Failure:
    // Io "打开续传文件失败（{kept_part}）：{why}".
    static Result<LandingZone> reopen(fs::path final_path, const fs::path& kept_part);

    // Takes charge of a part file written by someone else; `commit` opens it.
    LandingZone(fs::path final_path, fs::path part_path);

    LandingZone(LandingZone&& other) noexcept;
    LandingZone& operator=(LandingZone&& other) noexcept;
    LandingZone(const LandingZone&) = delete;
    LandingZone& operator=(const LandingZone&) = delete;
    // Deletes the part file unless committed; a failed deletion is ignored.
    ~LandingZone();

    const fs::path& final_path() const { return final_path_; }
    const fs::path& part_path() const { return part_path_; }
    bool committed() const { return committed_; }

    // Direct access to the open part file, for receivers that write chunks
    // at their offsets and read the file back to verify it. Both fail with
    // Io when no file is open. Writing starts the disk writeback of what was
    // written every few MiB, so that the flush at commit finds little left.
    Status write_at(std::uint64_t offset, ByteView data);
    // Reads up to out.size() bytes; fewer only at the end of the file.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out);
    // The open descriptor, or -1.
    int native_handle() const { return fd_; }

    // Gives up the landing but leaves its part file in place, closed, for a
    // later reception of the same content to continue.
    void keep();

    // Flushes the part file to stable storage and renames it to final_path
    // without ever replacing an existing file. The landing is consumed: on
    // failure its part file is deleted. `flushed`: the caller has already
    // flushed the part file (with others, in one flush of their file
    // system), so only the rename is left.
    Result<fs::path> commit(bool flushed = false) &&;

private:
    LandingZone(fs::path final_path, fs::path part_path, int fd);
    Result<fs::path> commit_here(bool flushed);
    void close_handle();
    void discard();

    fs::path final_path_;
    fs::path part_path_;
    int fd_ = -1;
    std::uint64_t unsubmitted_ = 0;  // bytes written since writeback was last started
    bool committed_ = false;
    bool owns_ = true;  // false once moved from
};

}  // namespace kestro
