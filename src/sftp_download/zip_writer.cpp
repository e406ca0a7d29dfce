/*
 * Writes a ZIP archive to fd in one pass. Each record starts with a local header whose CRC and
 * sizes are still placeholders, a file's content runs through one reused zlib stream, and
 * end_file() patches the real values back; finish() then builds the central directory from the
 * records kept in central_. A file stays open until the next record starts or finish() runs, and
 * until then it is central_.back(). Output passes through a buffer, with offset_ counting what was
 * emitted, flushed or not. The first failure stays in failed_ and stops the calls that follow.
 */
#include "sftp_download/zip_writer.hpp"

#include <zlib.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace tarnowick::sftp_download {

namespace {

constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint16_t zip64_extra_id = 0x0001;

// 2.0 reads deflate and folders; 4.5 is the first version that knows ZIP64.
constexpr std::uint16_t version_plain = 20;
constexpr std::uint16_t version_zip64 = 45;
constexpr std::uint16_t made_by_unix = 3 << 8;
constexpr std::uint16_t flag_utf8 = 1 << 11;
constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflate = 8;
// 1980-01-01 00:00:00, the earliest time a record can hold.
constexpr std::uint16_t dos_time = 0x0000;
// Day in bits 0 to 4, month from bit 5, years since 1980 from bit 9: 1 + (1 << 5) + 0 = 0x21.
constexpr std::uint16_t dos_date = 0x0021;
constexpr std::uint32_t dir_attributes = (040755u << 16) | 0x10;  // Unix mode, MS-DOS directory bit
constexpr std::uint32_t file_attributes = 0100644u << 16;

// All ones in a size, offset or count field means that the real number is in a ZIP64 structure, so
// a value equal to it needs ZIP64 too; hence the >= tests.
constexpr std::uint32_t max32 = 0xFFFFFFFF;
constexpr std::uint16_t max16 = 0xFFFF;
// The buffer in front of fd: large writes, and most local headers patched in memory.
constexpr std::size_t buffer_bytes = 256 * 1024;
constexpr std::size_t deflate_out_bytes = 64 * 1024;

// ZIP numbers are little-endian; shifting gives that order on any host, so 0x0021 becomes the
// bytes 21 00.
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint32_t clamp32(std::uint64_t v) { return v >= max32 ? max32 : static_cast<std::uint32_t>(v); }

bool is_ascii(std::string_view name) {
    for (unsigned char c : name) {
        if (c >= 0x80) return false;
    }
    return true;
}

Error system_error(int code) { return err(std::strerror(code)); }

}  // namespace

struct ZipWriter::Deflater {
    z_stream stream{};
    bool ready = false;
    std::string out = std::string(deflate_out_bytes, '\0');
    ~Deflater() {
        if (ready) deflateEnd(&stream);
    }
};

ZipWriter::ZipWriter(int fd, std::uint64_t start_offset)
    : fd_(fd), start_(start_offset), offset_(start_offset), buffer_offset_(start_offset),
      deflater_(std::make_unique<Deflater>()) {
    // emit() flushes as soon as 256 KiB are reached, so a 64 KiB deflate block on top of an almost
    // full buffer needs no reallocation.
    buffer_.reserve(buffer_bytes + deflate_out_bytes);
}

// Nothing is flushed here: bytes still in the buffer are lost unless finish() has run.
ZipWriter::~ZipWriter() = default;

Result<void> ZipWriter::fail(Error error) {
    if (!failed_) failed_ = error;
    return error;
}

// pwrite() takes an explicit position, so the writer does not depend on fd's own file offset. It
// may write less than asked, so the loop goes on from done; the buffer is cleared and
// buffer_offset_ moved only once all of it is written.
Result<void> ZipWriter::flush_buffer() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        auto n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                          static_cast<off_t>(buffer_offset_ + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error(errno));
        }
        if (n == 0) return fail(err("write zero"));
        done += static_cast<std::size_t>(n);
    }
    buffer_offset_ += buffer_.size();
    buffer_.clear();
    return {};
}

Result<void> ZipWriter::emit(std::string_view bytes) {
    buffer_.append(bytes);
    // Keeps offset_ == buffer_offset_ + buffer_.size(), which patch() and the recorded header
    // offsets rely on.
    offset_ += bytes.size();
    if (buffer_.size() >= buffer_bytes) return flush_buffer();
    return {};
}

// Overwrites bytes already emitted: in the buffer when they are still there, else in fd.
Result<void> ZipWriter::patch(std::uint64_t at, std::string_view bytes) {
    // A flush comes only after a whole piece was appended and empties the buffer, so a header lies
    // entirely in the buffer or entirely in fd. With buffer_offset_ at 300000, a patch at 299000
    // goes to fd and one at 300000 into memory.
    if (at >= buffer_offset_) {
        std::memcpy(buffer_.data() + (at - buffer_offset_), bytes.data(), bytes.size());
        return {};
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error(errno));
        }
        if (n == 0) return fail(err("write zero"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> ZipWriter::start_record(std::string_view name, bool is_dir, std::uint64_t size_hint) {
    if (failed_) return *failed_;
    if (finished_) return fail(err("ZIP archive already finished"));
    // Must come before the new record is built: closing the previous file still emits compressed
    // bytes, which move offset_, and it works on central_.back().
    TARNOWICK_CHECK(end_file());
    Record record;
    record.name = std::string(name);
    if (is_dir) record.name += '/';
    // The slash counts: a folder name of 65535 bytes becomes 65536 and no longer fits the 16-bit
    // length field.
    if (record.name.size() > max16) return fail(err("ZIP entry name too long"));
    record.is_dir = is_dir;
    record.utf8 = !is_ascii(record.name);
    // Decided from the hint, since room for 64-bit sizes cannot be inserted once content follows;
    // when the hint is too low and a size reaches the limit, end_file() fails.
    record.zip64_local = !is_dir && size_hint >= max32;
    record.header_offset = offset_;

    std::string header;
    put32(header, local_signature);
    put16(header, record.zip64_local ? version_zip64 : version_plain);
    put16(header, record.utf8 ? flag_utf8 : 0);
    put16(header, is_dir ? method_stored : method_deflate);
    put16(header, dos_time);
    put16(header, dos_date);
    // CRC and sizes: written back when the record ends (all zero for a folder).
    put32(header, 0);
    put32(header, record.zip64_local ? max32 : 0);
    put32(header, record.zip64_local ? max32 : 0);
    put16(header, static_cast<std::uint16_t>(record.name.size()));
    put16(header, record.zip64_local ? 20 : 0);
    header += record.name;
    if (record.zip64_local) {
        put16(header, zip64_extra_id);
        put16(header, 16);
        put64(header, 0);
        put64(header, 0);
    }
    central_.push_back(std::move(record));
    TARNOWICK_CHECK(emit(header));

    if (!is_dir) {
        auto& z = *deflater_;
        // Negative window bits select raw deflate without zlib's own header and checksum, as ZIP
        // requires. Later files reset the stream and keep its memory.
        int rc = z.ready ? deflateReset(&z.stream)
                         : deflateInit2(&z.stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) return fail(errf("deflate failed: {}", z.stream.msg ? z.stream.msg : zError(rc)));
        z.ready = true;
        in_file_ = true;
    }
    return {};
}

Result<void> ZipWriter::add_directory(std::string_view name) { return start_record(name, true, 0); }

Result<void> ZipWriter::start_file(std::string_view name, std::uint64_t size_hint) {
    return start_record(name, false, size_hint);
}

Result<void> ZipWriter::deflate_into(int flush) {
    auto& z = *deflater_;
    auto& s = z.stream;
    for (;;) {
        s.next_out = reinterpret_cast<Bytef*>(z.out.data());
        s.avail_out = static_cast<uInt>(z.out.size());
        int rc = deflate(&s, flush);
        // Z_BUF_ERROR is let through: it only says that no progress was possible, as when the
        // previous round filled z.out exactly.
        if (rc == Z_STREAM_ERROR) return fail(errf("deflate failed: {}", s.msg ? s.msg : zError(rc)));
        std::size_t produced = z.out.size() - s.avail_out;
        central_.back().compressed += produced;
        TARNOWICK_CHECK(emit(std::string_view(z.out.data(), produced)));
        if (flush == Z_FINISH) {
            if (rc == Z_STREAM_END) return {};
        } else if (s.avail_out != 0) {
            return {};
        }
    }
}

Result<void> ZipWriter::write(std::string_view bytes) {
    if (failed_) return *failed_;
    if (!in_file_) return fail(err("no file record started"));
    auto& record = central_.back();
    auto& s = deflater_->stream;
    // zlib counts in 32 bits: feed it in slices.
    while (!bytes.empty()) {
        auto slice = bytes.substr(0, std::min<std::size_t>(bytes.size(), 1u << 30));
        record.crc = static_cast<std::uint32_t>(
            crc32(record.crc, reinterpret_cast<const Bytef*>(slice.data()), static_cast<uInt>(slice.size())));
        record.uncompressed += slice.size();
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(slice.data()));
        s.avail_in = static_cast<uInt>(slice.size());
        TARNOWICK_CHECK(deflate_into(Z_NO_FLUSH));
        bytes.remove_prefix(slice.size());
    }
    return {};
}

Result<void> ZipWriter::end_file() {
    if (!in_file_) return {};
    in_file_ = false;
    auto& s = deflater_->stream;
    s.next_in = nullptr;
    s.avail_in = 0;
    TARNOWICK_CHECK(deflate_into(Z_FINISH));
    auto& record = central_.back();
    if (!record.zip64_local && (record.compressed >= max32 || record.uncompressed >= max32)) {
        return fail(err("ZIP entry of 4 GiB or more without room for its sizes"));
    }
    std::string fields;
    put32(fields, record.crc);
    if (record.zip64_local) {
        // The CRC sits at 14, after 4 + 2 + 2 + 2 + 2 + 2 bytes. The 32-bit sizes behind it stay
        // all ones, which sends readers to the extra field.
        TARNOWICK_CHECK(patch(record.header_offset + 14, fields));
        std::string sizes;
        // The extra field has the uncompressed size first, the reverse of the fixed header below.
        put64(sizes, record.uncompressed);
        put64(sizes, record.compressed);
        // The extra field follows the name: 30 bytes of header, the name, 4 bytes of tag.
        return patch(record.header_offset + 30 + record.name.size() + 4, sizes);
    }
    put32(fields, static_cast<std::uint32_t>(record.compressed));
    put32(fields, static_cast<std::uint32_t>(record.uncompressed));
    return patch(record.header_offset + 14, fields);
}

Result<void> ZipWriter::finish() {
    if (failed_) return *failed_;
    if (finished_) return fail(err("ZIP archive already finished"));
    TARNOWICK_CHECK(end_file());
    finished_ = true;

    // Taken after end_file(), whose last compressed bytes still move offset_.
    const std::uint64_t central_offset = offset_;
    for (const auto& record : central_) {
        // A file with a reserved ZIP64 field is written in that form here too, even when it turned
        // out small.
        const bool big_sizes = record.zip64_local || record.compressed >= max32 || record.uncompressed >= max32;
        const bool big_offset = record.header_offset >= max32;
        std::string extra;
        if (big_sizes || big_offset) {
            std::string fields;
            if (big_sizes) {
                put64(fields, record.uncompressed);
                put64(fields, record.compressed);
            }
            // The order is fixed, and a number is present only when its 32-bit field is all ones:
            // a small file that starts past 4 GiB has just the 8-byte offset.
            if (big_offset) put64(fields, record.header_offset);
            put16(extra, zip64_extra_id);
            put16(extra, static_cast<std::uint16_t>(fields.size()));
            extra += fields;
        }
        const std::uint16_t needed = (big_sizes || big_offset) ? version_zip64 : version_plain;
        std::string entry;
        put32(entry, central_signature);
        put16(entry, made_by_unix | needed);
        put16(entry, needed);
        put16(entry, record.utf8 ? flag_utf8 : 0);
        put16(entry, record.is_dir ? method_stored : method_deflate);
        put16(entry, dos_time);
        put16(entry, dos_date);
        put32(entry, record.crc);
        put32(entry, big_sizes ? max32 : static_cast<std::uint32_t>(record.compressed));
        put32(entry, big_sizes ? max32 : static_cast<std::uint32_t>(record.uncompressed));
        put16(entry, static_cast<std::uint16_t>(record.name.size()));
        put16(entry, static_cast<std::uint16_t>(extra.size()));
        put16(entry, 0);  // comment
        put16(entry, 0);  // disk
        put16(entry, 0);  // internal attributes
        put32(entry, record.is_dir ? dir_attributes : file_attributes);
        put32(entry, big_offset ? max32 : static_cast<std::uint32_t>(record.header_offset));
        entry += record.name;
        entry += extra;
        TARNOWICK_CHECK(emit(entry));
    }
    const std::uint64_t central_size = offset_ - central_offset;
    const std::uint64_t count = central_.size();

    std::string tail;
    // 0xFFFF entries already reads as "see the ZIP64 record", so that count takes it too.
    if (count >= max16 || central_offset >= max32 || central_size >= max32) {
        // tail is not emitted yet, so offset_ is where this record will begin; the locator below
        // repeats it for readers.
        const std::uint64_t record_offset = offset_;
        put32(tail, zip64_end_signature);
        put64(tail, 44);  // the record's size after this field
        put16(tail, made_by_unix | version_zip64);
        put16(tail, version_zip64);
        put32(tail, 0);  // this disk
        put32(tail, 0);  // the central directory's disk
        put64(tail, count);
        put64(tail, count);
        put64(tail, central_size);
        put64(tail, central_offset);
        put32(tail, zip64_locator_signature);
        put32(tail, 0);
        put64(tail, record_offset);
        put32(tail, 1);  // disks in all
    }
    // Written with or without ZIP64, since readers look for this record first. With 70000 entries
    // it says 0xFFFF and the ZIP64 record has the true count.
    put32(tail, end_signature);
    put16(tail, 0);
    put16(tail, 0);
    put16(tail, count >= max16 ? max16 : static_cast<std::uint16_t>(count));
    put16(tail, count >= max16 ? max16 : static_cast<std::uint16_t>(count));
    put32(tail, clamp32(central_size));
    put32(tail, clamp32(central_offset));
    put16(tail, 0);  // comment
    TARNOWICK_CHECK(emit(tail));
    return flush_buffer();
}

}  // namespace tarnowick::sftp_download
