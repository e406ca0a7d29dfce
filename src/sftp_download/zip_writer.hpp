#pragma once
// A streaming ZIP writer on zlib (PKWARE APPNOTE 6.3 layout), written in one pass into a
// file descriptor it borrows. Each record's local header goes out with its CRC and sizes
// left open; they are written back into place once the record's data is complete, so no
// data descriptors are needed (the file must allow pwrite at earlier offsets).
//
// Fields are fixed for the folder archives of downloads: made by Unix, modification time
// 1980-01-01 00:00:00 (DOS date 0x0021, time 0), no encryption; directories stored with
// mode 040755, files deflated at level 6 with mode 0100644. A name that is not plain
// ASCII sets the UTF-8 flag (bit 11). ZIP64 is used only where a value does not fit:
// local-header offsets past 4 GiB in the central directory, and the ZIP64 end records
// when there are 65,535 entries or more or the central directory lies or reaches past
// 4 GiB. An entry's own sizes must stay below 4 GiB unless its record was started with
// a larger size hint, which reserves the ZIP64 field in its local header.
//
// Pure: zlib and POSIX writes only. Not thread-safe; one writer per archive.

#include "runtime/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnowick::sftp_download {

class ZipWriter {
public:
    // Writes from `start_offset` of fd on (0 for a new file). fd stays the caller's.
    explicit ZipWriter(int fd, std::uint64_t start_offset = 0);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // A directory record named `name` + "/". Ends the file record before it, if any.
    // Errors: the system's text of a failed write, "deflate failed: ...", or a name that
    // cannot be stored ("ZIP entry name too long").
    Result<void> add_directory(std::string_view name);
    // Starts a file record; its bytes follow through write(). `size_hint` is what the
    // caller expects to write (only whether it reaches 4 GiB matters).
    Result<void> start_file(std::string_view name, std::uint64_t size_hint = 0);
    // Bytes of the current file record.
    Result<void> write(std::string_view bytes);
    // Ends the last record and writes the central directory and the end records. The
    // writer takes no records after it.
    Result<void> finish();

    std::size_t entries() const { return central_.size(); }
    // Bytes of the archive so far (what has gone to fd and what waits in the buffer).
    std::uint64_t size() const { return offset_ - start_; }

private:
    struct Record {
        std::string name;
        bool is_dir = false;
        bool utf8 = false;
        bool zip64_local = false;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t uncompressed = 0;
        std::uint64_t header_offset = 0;
    };

    Result<void> start_record(std::string_view name, bool is_dir, std::uint64_t size_hint);
    Result<void> end_file();
    Result<void> deflate_into(int flush);
    Result<void> emit(std::string_view bytes);
    Result<void> flush_buffer();
    Result<void> patch(std::uint64_t at, std::string_view bytes);
    Result<void> fail(Error error);

    int fd_;
    std::uint64_t start_;
    std::uint64_t offset_;         // where the next byte goes
    std::uint64_t buffer_offset_;  // the file offset of buffer_[0]
    std::string buffer_;
    std::vector<Record> central_;
    bool in_file_ = false;
    bool finished_ = false;
    std::optional<Error> failed_;
    struct Deflater;
    std::unique_ptr<Deflater> deflater_;
};

}  // namespace tarnowick::sftp_download
