/*
 * Turns SFTP version 3 packets into structs and requests into packets. Incoming bytes go first
 * through PacketReader, which cuts off one length-prefixed payload at a time; read_header then
 * gives its type and id, and decode_reply or decode_version its contents. An extended reply comes
 * out as raw bytes, which decode_limits can parse in a second step. Requests with an id are built
 * by start, the put functions and finish, in that order, since finish fills in the length that
 * start left open. PacketReader alone keeps state between calls.
 */
#include "sftp/codec.hpp"

namespace tarnowick::sftp {

namespace {

// Big-endian reads over a view; every read checks what is left first.
class Cursor {
public:
    // The cursor doesn't own the bytes: they must outlive it and every view it hands out.
    explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

    // at_ moves only after a check against this value, so it never passes the end and the
    // subtraction can't wrap.
    std::size_t left() const { return bytes_.size() - at_; }
    std::size_t position() const { return at_; }

    bool u8(std::uint8_t& out) {
        if (left() < 1) return false;
        out = static_cast<std::uint8_t>(bytes_[at_++]);
        return true;
    }
    // On failure neither out nor the position changes, because the check comes before the first
    // byte is taken.
    bool u32(std::uint32_t& out) {
        if (left() < 4) return false;
        out = 0;
        // The cast to an unsigned byte matters where char is signed: 0xFF would otherwise widen to
        // -1 and set all the higher bits. Bytes 00 00 01 02 give 258.
        for (int i = 0; i < 4; ++i) out = (out << 8) | static_cast<std::uint8_t>(bytes_[at_++]);
        return true;
    }
    bool u64(std::uint64_t& out) {
        if (left() < 8) return false;
        out = 0;
        for (int i = 0; i < 8; ++i) out = (out << 8) | static_cast<std::uint8_t>(bytes_[at_++]);
        return true;
    }
    // A length-prefixed string; the length is checked against the bytes left.
    bool string(std::string_view& out) {
        std::uint32_t n = 0;
        // When the body is short, the four length bytes are already consumed, so the cursor is no
        // longer at a field boundary. Callers give up on the whole packet then.
        if (!u32(n) || left() < n) return false;
        out = bytes_.substr(at_, n);
        at_ += n;
        return true;
    }
    // Copies the bytes, for results that must outlive the packet; the overload above returns a
    // view into it.
    bool string(std::string& out) {
        std::string_view view;
        if (!string(view)) return false;
        out.assign(view.data(), view.size());
        return true;
    }
    std::string_view rest() const { return bytes_.substr(at_); }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
void put_u32(std::string& out, std::uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    out.append(b, 4);
}
void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}
void put_string(std::string& out, std::string_view s) {
    // The prefix has 32 bits, so s must be shorter than 4 GiB.
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s.data(), s.size());
}

// Room for the length, then the type and the id.
std::string start(std::uint8_t type, std::uint32_t id, std::size_t reserve = 0) {
    std::string out;
    // Nine bytes are the length (4), the type (1) and the id (4). The reserve argument only saves
    // reallocations; a low value is harmless.
    out.reserve(9 + reserve);
    put_u32(out, 0);
    put_u8(out, type);
    put_u32(out, id);
    return out;
}

std::string finish(std::string out) {
    // The length doesn't count its own four bytes. A request with a 4-byte handle takes 4 + 1 + 4
    // + 4 + 4 = 17 bytes and carries 13 here.
    auto n = static_cast<std::uint32_t>(out.size() - 4);
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out;
}

Error bad(std::string_view what) { return errf("Bad message: {}", what); }

// Fields have no tags of their own: the flags alone tell which are present, so they must be read
// in exactly this order. A field without its flag is left as it was in out, and a false return can
// leave out partly filled.
bool read_attributes(Cursor& in, Attributes& out) {
    std::uint32_t flags = 0;
    if (!in.u32(flags)) return false;
    if (flags & attr_flag::size) {
        std::uint64_t v;
        if (!in.u64(v)) return false;
        out.size = v;
    }
    if (flags & attr_flag::uid_gid) {
        std::uint32_t uid, gid;
        if (!in.u32(uid) || !in.u32(gid)) return false;
        out.uid = uid;
        out.gid = gid;
    }
    if (flags & attr_flag::permissions) {
        std::uint32_t v;
        if (!in.u32(v)) return false;
        out.permissions = v;
    }
    if (flags & attr_flag::acmod_time) {
        std::uint32_t a, m;
        if (!in.u32(a) || !in.u32(m)) return false;
        out.atime = a;
        out.mtime = m;
    }
    if (flags & attr_flag::extended) {
        std::uint32_t count;
        if (!in.u32(count)) return false;
        // Each pair is two strings, at least eight bytes: a count larger than that is a
        // lie, found without looping four billion times.
        if (count > in.left() / 8) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            // The pairs are dropped but must still be read, since in a name list the next entry
            // starts right behind them.
            std::string_view type, data;
            if (!in.string(type) || !in.string(data)) return false;
        }
    }
    return true;
}

}  // namespace

std::string status_name(std::uint32_t code) {
    switch (code) {
        case status_code::ok: return "Ok";
        case status_code::eof: return "Eof";
        case status_code::no_such_file: return "No such file";
        case status_code::permission_denied: return "Permission denied";
        case status_code::failure: return "Failure";
        case status_code::bad_message: return "Bad message";
        case status_code::no_connection: return "No connection";
        case status_code::connection_lost: return "Connection lost";
        case status_code::op_unsupported: return "Operation unsupported";
        default: return fmt::format("Unknown status {}", code);
    }
}

std::string status_text(const StatusReply& status) {
    auto name = status_name(status.code);
    // Without a server message the name stands alone, with no colon after it.
    if (status.message.empty()) return name;
    return name + ": " + status.message;
}

// An empty optional means that more bytes are needed, not that the stream ended. On an error
// nothing is consumed, so the reader doesn't skip ahead to a later packet.
Result<std::optional<std::string>> PacketReader::next() {
    if (buffered_bytes() < 4) return std::optional<std::string>();
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
    std::size_t length = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
    // Checked as soon as the prefix is there, before waiting for the body, so an oversized packet
    // is refused without being collected first.
    if (length > bound_) {
        return errf("Limit exceeded: packet of {} bytes is over the {}-byte bound", length, bound_);
    }
    if (length == 0) return err("Bad message: empty packet");
    // The subtraction can't wrap: the first check made sure of at least four bytes.
    if (buffered_bytes() - 4 < length) return std::optional<std::string>();
    std::string payload = buffer_.substr(offset_ + 4, length);
    offset_ += 4 + length;
    // Compact once the consumed part dominates, so the buffer stays near one packet.
    if (offset_ >= buffer_.size() / 2) {
        // With five 20-byte packets in a 100-byte buffer, offsets 20 and 40 leave it alone and 60
        // drops the front, moving 40 bytes. Erasing after every packet would move the whole
        // remainder each time. The payload is already a copy, so the shift doesn't touch it.
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    return std::optional<std::string>(std::move(payload));
}

Result<ReplyHeader> read_header(std::string_view payload) {
    Cursor in(payload);
    ReplyHeader header;
    if (!in.u8(header.type)) return bad("empty packet");
    // VERSION has no request id; its version number sits in that place. header.id keeps its
    // initial value here.
    if (header.type == packet_type::version) return header;
    if (!in.u32(header.id)) return bad("packet without a request id");
    return header;
}

// An error from here means the packet itself was malformed or of an unexpected type. A refusal by
// the server decodes successfully as a StatusReply, so the caller has to look at its code. The id
// is read only to step over it.
Result<Reply> decode_reply(std::string_view payload) {
    Cursor in(payload);
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    if (!in.u8(type) || !in.u32(id)) return bad("short reply");
    switch (type) {
        case packet_type::status: {
            StatusReply out;
            if (!in.u32(out.code)) return bad("malformed status");
            // The message and language tag are optional in practice (some servers omit them).
            if (in.left() > 0 && !in.string(out.message)) return bad("malformed status");
            return Reply(std::move(out));
        }
        case packet_type::handle: {
            HandleReply out;
            if (!in.string(out.handle)) return bad("malformed handle");
            // A handle is at most 256 bytes long in version 3.
            if (out.handle.size() > 256) return bad("handle longer than 256 bytes");
            return Reply(std::move(out));
        }
        case packet_type::data: {
            DataReply out;
            if (!in.string(out.data)) return bad("malformed data");
            return Reply(std::move(out));
        }
        case packet_type::name: {
            std::uint32_t count = 0;
            if (!in.u32(count)) return bad("malformed name list");
            // An entry is two strings and the attribute flags: at least twelve bytes.
            if (count > in.left() / 12) return bad("name count larger than the packet");
            NameReply out;
            // The check above bounds this allocation by the packet's real size: 1200 bytes left
            // allow at most 100 entries.
            out.entries.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                NameEntry entry;
                // Entries have no length of their own, so after one bad entry the start of the
                // next is unknown and the whole list is rejected.
                if (!in.string(entry.filename) || !in.string(entry.longname) ||
                    !read_attributes(in, entry.attrs))
                    return bad("malformed name list");
                out.entries.push_back(std::move(entry));
            }
            return Reply(std::move(out));
        }
        case packet_type::attrs: {
            AttrsReply out;
            if (!read_attributes(in, out.attrs)) return bad("malformed attributes");
            return Reply(std::move(out));
        }
        case packet_type::extended_reply: {
            // The layout depends on the extension that was asked for, which only the caller knows,
            // so the bytes are passed on unparsed.
            auto rest = in.rest();
            return Reply(ExtendedReply{std::string(rest.data(), rest.size())});
        }
        default: return err("Unexpected packet");
    }
}

Result<VersionReply> decode_version(std::string_view payload) {
    Cursor in(payload);
    std::uint8_t type = 0;
    VersionReply out;
    if (!in.u8(type)) return bad("empty packet");
    if (type != packet_type::version) return err("Unexpected packet");
    if (!in.u32(out.version)) return bad("malformed version");
    // The list has no count and runs to the end of the payload. Each round consumes at least eight
    // bytes or returns, so the loop ends.
    while (in.left() > 0) {
        std::string name, data;
        if (!in.string(name) || !in.string(data)) return bad("malformed extension list");
        out.extensions.emplace_back(std::move(name), std::move(data));
    }
    return out;
}

// Expects only the bytes behind the request id, as ExtendedReply holds them. Fewer than 32 bytes
// is an error; further bytes are ignored.
Result<ServerLimits> decode_limits(std::string_view extended_reply_data) {
    Cursor in(extended_reply_data);
    ServerLimits out;
    if (!in.u64(out.max_packet_bytes) || !in.u64(out.max_read_bytes) || !in.u64(out.max_write_bytes) ||
        !in.u64(out.max_open_handles))
        return bad("malformed limits");
    return out;
}

Result<std::pair<Attributes, std::size_t>> decode_attributes(std::string_view bytes) {
    Cursor in(bytes);
    Attributes attrs;
    if (!read_attributes(in, attrs)) return bad("malformed attributes");
    // The position tells the caller how many bytes the attributes took: 12 when only the size is
    // present.
    return std::pair<Attributes, std::size_t>(attrs, in.position());
}

void encode_attributes(std::string& out, const Attributes& attrs) {
    std::uint32_t flags = 0;
    if (attrs.size) flags |= attr_flag::size;
    // One flag covers both values, so a uid without a gid is not sent; the same holds for the two
    // times. Empty attributes become four zero bytes.
    if (attrs.uid && attrs.gid) flags |= attr_flag::uid_gid;
    if (attrs.permissions) flags |= attr_flag::permissions;
    if (attrs.atime && attrs.mtime) flags |= attr_flag::acmod_time;
    put_u32(out, flags);
    if (flags & attr_flag::size) put_u64(out, *attrs.size);
    if (flags & attr_flag::uid_gid) {
        put_u32(out, *attrs.uid);
        put_u32(out, *attrs.gid);
    }
    if (flags & attr_flag::permissions) put_u32(out, *attrs.permissions);
    if (flags & attr_flag::acmod_time) {
        put_u32(out, *attrs.atime);
        put_u32(out, *attrs.mtime);
    }
}

std::string encode_init(std::uint32_t version) {
    std::string out;
    // INIT has no id, so start and finish don't fit; the length is fixed at one type byte plus
    // four version bytes.
    put_u32(out, 5);
    put_u8(out, packet_type::init);
    put_u32(out, version);
    return out;
}

std::string encode_path_request(std::uint8_t type, std::uint32_t id, std::string_view path) {
    auto out = start(type, id, 4 + path.size());
    put_string(out, path);
    return finish(std::move(out));
}

std::string encode_open(std::uint32_t id, std::string_view path, std::uint32_t flags, const Attributes& attrs) {
    // Twelve bytes cover the path's length, the open flags and the attribute flags; attributes
    // that are set make the string grow further.
    auto out = start(packet_type::open, id, 12 + path.size());
    put_string(out, path);
    put_u32(out, flags);
    encode_attributes(out, attrs);
    return finish(std::move(out));
}

std::string encode_mkdir(std::uint32_t id, std::string_view path, const Attributes& attrs) {
    auto out = start(packet_type::mkdir, id, 8 + path.size());
    put_string(out, path);
    encode_attributes(out, attrs);
    return finish(std::move(out));
}

std::string encode_handle_request(std::uint8_t type, std::uint32_t id, std::string_view handle) {
    auto out = start(type, id, 4 + handle.size());
    put_string(out, handle);
    return finish(std::move(out));
}

std::string encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length) {
    auto out = start(packet_type::read, id, 16 + handle.size());
    put_string(out, handle);
    put_u64(out, offset);
    put_u32(out, length);
    return finish(std::move(out));
}

std::string encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::string_view data) {
    // Sixteen bytes are two string lengths and the offset, so the whole packet fits the reserved
    // room and the data isn't moved again by a reallocation.
    auto out = start(packet_type::write, id, 16 + handle.size() + data.size());
    put_string(out, handle);
    put_u64(out, offset);
    put_string(out, data);
    return finish(std::move(out));
}

std::string encode_rename(std::uint32_t id, std::string_view from, std::string_view to) {
    auto out = start(packet_type::rename, id, 8 + from.size() + to.size());
    put_string(out, from);
    put_string(out, to);
    return finish(std::move(out));
}

std::string encode_extended(std::uint32_t id, std::string_view name, std::string_view data) {
    auto out = start(packet_type::extended, id, 4 + name.size() + data.size());
    put_string(out, name);
    // Appended without a length prefix: data must already be encoded the way the extension
    // expects, as encode_posix_rename does with its two paths.
    out.append(data.data(), data.size());
    return finish(std::move(out));
}

std::string encode_posix_rename(std::uint32_t id, std::string_view from, std::string_view to) {
    std::string paths;
    put_string(paths, from);
    put_string(paths, to);
    return encode_extended(id, "posix-rename@openssh.com", paths);
}

std::string encode_fsetstat(std::uint32_t id, std::string_view handle, const Attributes& attrs) {
    auto out = start(packet_type::fsetstat, id, 8 + handle.size());
    put_string(out, handle);
    encode_attributes(out, attrs);
    return finish(std::move(out));
}

// Overwrites the id behind the length (4 bytes) and the type (1), so the packet's size and length
// prefix stay valid. It needs a finished packet of at least nine bytes, and not one from
// encode_init, where these bytes hold the version.
void set_request_id(std::string& packet, std::uint32_t id) {
    packet[5] = static_cast<char>(id >> 24);
    packet[6] = static_cast<char>(id >> 16);
    packet[7] = static_cast<char>(id >> 8);
    packet[8] = static_cast<char>(id);
}

}  // namespace tarnowick::sftp
