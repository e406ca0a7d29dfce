#pragma once
// The SFTP version 3 wire format (draft-ietf-secsh-filexfer-02): packet framing with a
// bound on one packet's size, the requests this client sends, and the replies it reads.
// Departs from the draft in one place: the reply to the limits@openssh.com extension is
// read after OpenSSH's PROTOCOL file.
//
// Pure: no asio, no libssh, so the decoder can be fuzzed on its own. Every count and length
// read from the wire is checked against the bytes that are really there before anything
// is allocated for it.

#include "runtime/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnowick::sftp {

namespace packet_type {
inline constexpr std::uint8_t init = 1;
inline constexpr std::uint8_t version = 2;
inline constexpr std::uint8_t open = 3;
inline constexpr std::uint8_t close = 4;
inline constexpr std::uint8_t read = 5;
inline constexpr std::uint8_t write = 6;
inline constexpr std::uint8_t lstat = 7;
inline constexpr std::uint8_t fsetstat = 10;
inline constexpr std::uint8_t opendir = 11;
inline constexpr std::uint8_t readdir = 12;
inline constexpr std::uint8_t remove = 13;
inline constexpr std::uint8_t mkdir = 14;
inline constexpr std::uint8_t rmdir = 15;
inline constexpr std::uint8_t stat = 17;
inline constexpr std::uint8_t rename = 18;
inline constexpr std::uint8_t status = 101;
inline constexpr std::uint8_t handle = 102;
inline constexpr std::uint8_t data = 103;
inline constexpr std::uint8_t name = 104;
inline constexpr std::uint8_t attrs = 105;
inline constexpr std::uint8_t extended = 200;
inline constexpr std::uint8_t extended_reply = 201;
}  // namespace packet_type

// SSH_FXF_* open flags.
namespace open_flag {
inline constexpr std::uint32_t read = 0x01;
inline constexpr std::uint32_t write = 0x02;
inline constexpr std::uint32_t append = 0x04;
inline constexpr std::uint32_t create = 0x08;
inline constexpr std::uint32_t truncate = 0x10;
inline constexpr std::uint32_t exclusive = 0x20;
}  // namespace open_flag

// SSH_FX_* status codes.
namespace status_code {
inline constexpr std::uint32_t ok = 0;
inline constexpr std::uint32_t eof = 1;
inline constexpr std::uint32_t no_such_file = 2;
inline constexpr std::uint32_t permission_denied = 3;
inline constexpr std::uint32_t failure = 4;
inline constexpr std::uint32_t bad_message = 5;
inline constexpr std::uint32_t no_connection = 6;
inline constexpr std::uint32_t connection_lost = 7;
inline constexpr std::uint32_t op_unsupported = 8;
}  // namespace status_code

// The name a status reads as in error texts ("No such file"); "Unknown status {n}" past 8.
std::string status_name(std::uint32_t code);

// File-type bits of the permission word.
inline constexpr std::uint32_t type_mask = 0xF000;
inline constexpr std::uint32_t type_regular = 0x8000;
inline constexpr std::uint32_t type_directory = 0x4000;
inline constexpr std::uint32_t type_symlink = 0xA000;

// SSH_FILEXFER_ATTR_* presence flags.
namespace attr_flag {
inline constexpr std::uint32_t size = 0x00000001;
inline constexpr std::uint32_t uid_gid = 0x00000002;
inline constexpr std::uint32_t permissions = 0x00000004;
inline constexpr std::uint32_t acmod_time = 0x00000008;
inline constexpr std::uint32_t extended = 0x80000000;
}  // namespace attr_flag

// File attributes; each part only when the server sent it. Extended pairs are read past.
struct Attributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime;
    std::optional<std::uint32_t> mtime;

    bool operator==(const Attributes&) const = default;
};

struct NameEntry {
    std::string filename;  // bytes as the server sent them
    std::string longname;
    Attributes attrs;
};

// What one reply carries.
struct StatusReply {
    std::uint32_t code = status_code::ok;
    std::string message;
};
struct HandleReply {
    std::string handle;
};
struct DataReply {
    std::string data;
};
struct NameReply {
    std::vector<NameEntry> entries;
};
struct AttrsReply {
    Attributes attrs;
};
struct ExtendedReply {
    std::string data;  // the bytes after the id, for the extension to read
};
using Reply = std::variant<StatusReply, HandleReply, DataReply, NameReply, AttrsReply, ExtendedReply>;

struct VersionReply {
    std::uint32_t version = 0;
    std::vector<std::pair<std::string, std::string>> extensions;  // name, data
};

// The reply to limits@openssh.com. Zero means the server states no limit.
struct ServerLimits {
    std::uint64_t max_packet_bytes = 0;
    std::uint64_t max_read_bytes = 0;
    std::uint64_t max_write_bytes = 0;
    std::uint64_t max_open_handles = 0;
};

// The largest packet read from a server: OpenSSH's own bound for its messages. A DATA
// reply to the largest read any server allows (255 KiB) fits with room to spare.
inline constexpr std::size_t max_packet_bytes = 256 * 1024;

// The error text of a status reply: its name, ": " and the server's message (the name
// alone when the message is empty).
std::string status_text(const StatusReply& status);

// Cuts the byte stream from the server into packets. A length over the bound fails the
// stream: after that nothing more can be framed.
class PacketReader {
public:
    explicit PacketReader(std::size_t bound = max_packet_bytes) : bound_(bound) {}

    void feed(std::string_view bytes) { buffer_.append(bytes.data(), bytes.size()); }
    // The next whole packet's payload (type byte first, without the length), none while
    // it is incomplete. Error "Limit exceeded: packet of {n} bytes is over the {bound}-byte
    // bound" or "Bad message: empty packet".
    Result<std::optional<std::string>> next();
    std::size_t buffered_bytes() const { return buffer_.size() - offset_; }

private:
    std::size_t bound_;
    std::string buffer_;
    std::size_t offset_ = 0;
};

// Type and request id of a reply payload; the id is 0 for VERSION, which has none.
struct ReplyHeader {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
};
Result<ReplyHeader> read_header(std::string_view payload);

// The body of a reply payload of one of the six reply types. Error "Unexpected packet"
// for another type, "Bad message: ..." for a body that does not parse.
Result<Reply> decode_reply(std::string_view payload);
Result<VersionReply> decode_version(std::string_view payload);
Result<ServerLimits> decode_limits(std::string_view extended_reply_data);
// The attributes at the start of bytes, and how many bytes they took.
Result<std::pair<Attributes, std::size_t>> decode_attributes(std::string_view bytes);

// Requests. Each gives the whole packet, its length included; the id goes at bytes 5..8.
std::string encode_init(std::uint32_t version);
std::string encode_path_request(std::uint8_t type, std::uint32_t id, std::string_view path);  // STAT, LSTAT, ...
std::string encode_open(std::uint32_t id, std::string_view path, std::uint32_t flags, const Attributes& attrs);
std::string encode_mkdir(std::uint32_t id, std::string_view path, const Attributes& attrs);
std::string encode_handle_request(std::uint8_t type, std::uint32_t id, std::string_view handle);  // CLOSE, READDIR
std::string encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length);
std::string encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::string_view data);
std::string encode_rename(std::uint32_t id, std::string_view from, std::string_view to);
std::string encode_extended(std::uint32_t id, std::string_view name, std::string_view data);
// posix-rename@openssh.com: replaces `to` in one step where plain RENAME refuses an existing target.
std::string encode_posix_rename(std::uint32_t id, std::string_view from, std::string_view to);
std::string encode_fsetstat(std::uint32_t id, std::string_view handle, const Attributes& attrs);
void encode_attributes(std::string& out, const Attributes& attrs);

// Bytes of a WRITE packet around its data, for a handle of handle_bytes.
inline constexpr std::size_t write_overhead_bytes(std::size_t handle_bytes) { return 4 + 1 + 4 + 4 + handle_bytes + 8 + 4; }

// Puts a request id into an encoded request.
void set_request_id(std::string& packet, std::uint32_t id);

}  // namespace tarnowick::sftp
