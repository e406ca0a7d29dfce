// The SFTP v3 wire format: requests byte for byte, replies from crafted packets, and the
// bounds on hostile lengths and counts.
#include "sftp/codec.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tarnowick;
using namespace tarnowick::sftp;

namespace {

// Most significant byte first, as the protocol sends its numbers: 0x2A becomes 00 00 00 2A. The
// helpers build the expected bytes without the codec, so a mistake in the encoder cannot also
// appear in the expectation.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); }
// A string on the wire is its length followed by its bytes, with no terminator; an empty one is
// four zero bytes.
std::string str(std::string_view s) { return be32(static_cast<std::uint32_t>(s.size())) + std::string(s); }
// The length counts the payload alone, not its own four bytes.
std::string framed(std::string payload) { return be32(static_cast<std::uint32_t>(payload.size())) + payload; }
// Builds a payload without the length in front, the form in which PacketReader hands packets out
// and decode_reply takes them.
std::string reply(std::uint8_t type, std::uint32_t id, std::string body) {
    return std::string(1, static_cast<char>(type)) + be32(id) + body;
}

}  // namespace

TEST(SftpCodec, RequestsAreEncodedByteForByte) {
    struct Case {
        const char* what;
        std::string packet;
        std::string expected;
    };
    // In each expected packet the type byte is followed by the request id, except for INIT, where
    // the version stands in that place. The open flags add up: 0x2A is 0x02 write, 0x08 create and
    // 0x20 exclusive, while 0x1A has 0x10 truncate in place of exclusive. The final zero of open
    // and mkdir is an attribute mask with no bits set.
    const Case cases[] = {
        {"init", encode_init(3), framed("\x01" + be32(3))},
        {"copy destination: write, create, exclusive, no attributes",
         encode_open(7, "/d/f", open_flag::write | open_flag::create | open_flag::exclusive, {}),
         framed("\x03" + be32(7) + str("/d/f") + be32(0x2A) + be32(0))},
        {"editor save: write, create, truncate", encode_open(1, "a", 0x1A, {}),
         framed("\x03" + be32(1) + str("a") + be32(0x1A) + be32(0))},
        {"read", encode_read(9, "h1", 65536, 32768), framed("\x05" + be32(9) + str("h1") + be64(65536) + be32(32768))},
        {"write", encode_write(2, "h", 5, "xyz"), framed("\x06" + be32(2) + str("h") + be64(5) + str("xyz"))},
        {"rename without flags", encode_rename(4, "/a", "/b"), framed(std::string("\x12") + be32(4) + str("/a") + str("/b"))},
        {"mkdir without attributes", encode_mkdir(3, "/n", {}), framed("\x0e" + be32(3) + str("/n") + be32(0))},
        {"lstat", encode_path_request(packet_type::lstat, 5, "/l"), framed("\x07" + be32(5) + str("/l"))},
        {"close", encode_handle_request(packet_type::close, 6, "hh"), framed("\x04" + be32(6) + str("hh"))},
        {"limits", encode_extended(8, "limits@openssh.com", ""),
         framed(std::string("\xc8") + be32(8) + str("limits@openssh.com"))},
    };
    for (const auto& c : cases) EXPECT_EQ(c.packet, c.expected) << c.what;

    auto packet = encode_path_request(packet_type::stat, 0, "/x");
    // The id is patched into a finished packet, in the four bytes after the length and the type.
    // Length and body must stay as they were.
    set_request_id(packet, 0x01020304);
    EXPECT_EQ(packet, framed("\x11" + be32(0x01020304) + str("/x")));

    Attributes all{.size = 1, .uid = 2, .gid = 3, .permissions = 0100644, .atime = 4, .mtime = 5};
    std::string bytes;
    encode_attributes(bytes, all);
    // 0x0F sets four bits for six fields: size, then uid with gid, then permissions, then atime
    // with mtime. The pairs share a bit, so one cannot be sent without the other. The whole is 32
    // bytes.
    EXPECT_EQ(bytes, be32(0x0F) + be64(1) + be32(2) + be32(3) + be32(0100644) + be32(4) + be32(5));
    auto back = decode_attributes(bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value().first, all);
    // The second value is the number of bytes consumed, which tells a caller where the data after
    // the attributes begins.
    EXPECT_EQ(back.value().second, bytes.size());
}

TEST(SftpCodec, FramingCutsAnyByteStreamIntoWholePacketsWithinTheBound) {
    std::string stream = framed(reply(packet_type::status, 1, be32(0) + str("ok") + str(""))) +
                         framed(reply(packet_type::data, 2, str(std::string(1000, 'd')))) +
                         framed(reply(packet_type::handle, 3, str("h")));
    PacketReader frames;
    std::vector<std::string> payloads;
    // Feeding single bytes puts a break at every possible place, inside the length field as well
    // as the body. Until a packet's last byte arrives, next gives a success with no value, which
    // ends the inner loop.
    for (char c : stream) {
        frames.feed(std::string_view(&c, 1));
        for (;;) {
            auto next = frames.next();
            ASSERT_TRUE(next.ok()) << next.error();
            if (!next.value()) break;
            payloads.push_back(*next.value());
        }
    }
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(read_header(payloads[1]).value().id, 2u);
    // Nothing may be left over: a remaining byte would be taken as the start of the next length.
    EXPECT_EQ(frames.buffered_bytes(), 0u);

    // The bound is inclusive: a payload of exactly 16 bytes passes and one of 17 does not.
    PacketReader at_bound(16);
    at_bound.feed(be32(16) + std::string(16, '\x65'));
    ASSERT_TRUE(at_bound.next().ok());
    PacketReader past_bound(16);
    // Only the length is fed. The refusal must come from that number, without waiting for a body.
    past_bound.feed(be32(17));
    EXPECT_EQ(past_bound.next().error(), "Limit exceeded: packet of 17 bytes is over the 16-byte bound");
    PacketReader hostile;
    hostile.feed("\xff\xff\xff\xff");
    EXPECT_EQ(hostile.next().error(), "Limit exceeded: packet of 4294967295 bytes is over the 262144-byte bound");
    // A payload of zero bytes has no type byte, so it cannot be a message and is refused instead
    // of being returned as an empty string.
    PacketReader empty;
    empty.feed(be32(0));
    EXPECT_EQ(empty.next().error(), "Bad message: empty packet");
}

TEST(SftpCodec, RepliesDecodeWithAbsentAttributesAsAbsent) {
    // Two entries, each made of a name, a long name and attributes. The first has a mask of 0 and
    // so ends after it; the second name is found correctly only if no attribute bytes are assumed
    // there.
    auto names = decode_reply(reply(packet_type::name, 4,
                                    be32(2) + str("bare") + str("") + be32(0) + str("full") + str("-rw-r--r-- full") +
                                        be32(0x0F) + be64(77) + be32(1) + be32(2) + be32(0100600) + be32(10) +
                                        be32(20)));
    ASSERT_TRUE(names.ok()) << names.error();
    const auto& entries = std::get<NameReply>(names.value()).entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].filename, "bare");
    // Absent must stay distinct from zero, so the entry has to equal a default Attributes, with no
    // field set.
    EXPECT_EQ(entries[0].attrs, Attributes{});
    EXPECT_EQ(entries[1].attrs.size, 77u);
    EXPECT_EQ(entries[1].attrs.permissions, 0100600u);
    EXPECT_EQ(entries[1].attrs.mtime, 20u);

    // Extended attribute pairs are read past.
    auto attrs = decode_reply(reply(packet_type::attrs, 1,
                                    be32(0x80000001) + be64(5) + be32(1) + str("type") + str("value")));
    // 0x80000001 is the extended bit plus the size bit: after the size come a pair count of 1 and
    // the pair itself.
    ASSERT_TRUE(attrs.ok()) << attrs.error();
    EXPECT_EQ(std::get<AttrsReply>(attrs.value()).attrs.size, 5u);

    auto status = decode_reply(reply(packet_type::status, 9, be32(2) + str("No such file") + str("en")));
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status_text(std::get<StatusReply>(status.value())), "No such file: No such file");
    // Some servers stop after the code.
    auto bare = decode_reply(reply(packet_type::status, 9, be32(4)));
    ASSERT_TRUE(bare.ok());
    // Without a message the text is the name alone, with no colon after it.
    EXPECT_EQ(status_text(std::get<StatusReply>(bare.value())), "Failure");
    EXPECT_EQ(status_name(42), "Unknown status 42");

    auto version = decode_version("\x02" + be32(3) + str("limits@openssh.com") + str("1") + str("fsync@openssh.com") +
                                  str("1"));
    ASSERT_TRUE(version.ok()) << version.error();
    EXPECT_EQ(version.value().version, 3u);
    // The extension list has no count; name and value pairs run to the end of the payload.
    ASSERT_EQ(version.value().extensions.size(), 2u);
    EXPECT_EQ(version.value().extensions[1].first, "fsync@openssh.com");

    auto limits = decode_limits(be64(262144) + be64(261120) + be64(261120) + be64(0));
    ASSERT_TRUE(limits.ok());
    // The reply is four 64-bit numbers, and the write limit is the third. 261120 is 255 * 1024.
    EXPECT_EQ(limits.value().max_write_bytes, 261120u);
}

TEST(SftpCodec, HostileLengthsAndCountsAreRefusedWithoutAllocating) {
    struct Case {
        const char* what;
        std::string payload;
        std::string error;
    };
    // The counts are chosen against the smallest possible entry, 12 bytes: two empty strings and
    // an empty mask. The 13 bytes of the second case cannot hold two entries. The third case has
    // exactly 12 bytes left, enough for its count of 1, so the false name length is what fails.
    const Case cases[] = {
        {"a name count of four billion", reply(packet_type::name, 1, be32(0xFFFFFFFF)),
         "Bad message: name count larger than the packet"},
        {"a count one past what the packet holds", reply(packet_type::name, 1, be32(2) + str("a") + str("") + be32(0)),
         "Bad message: name count larger than the packet"},
        {"a file name longer than the packet", reply(packet_type::name, 1, be32(1) + be32(0x7FFFFFFF) + "abcdefgh"),
         "Bad message: malformed name list"},
        {"attributes cut short", reply(packet_type::attrs, 1, be32(attr_flag::size) + "\x00\x01"),
         "Bad message: malformed attributes"},
        {"a huge extended pair count", reply(packet_type::attrs, 1, be32(attr_flag::extended) + be32(0x40000000)),
         "Bad message: malformed attributes"},
        {"data longer than the packet", reply(packet_type::data, 1, be32(100) + "xy"), "Bad message: malformed data"},
        {"a handle over 256 bytes", reply(packet_type::handle, 1, str(std::string(257, 'h'))),
         "Bad message: handle longer than 256 bytes"},
        {"a request type sent back", reply(packet_type::open, 1, ""), "Unexpected packet"},
        {"no id", std::string("\x65\x00", 2), "Bad message: short reply"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_reply(c.payload);
        ASSERT_FALSE(decoded.ok()) << c.what;
        EXPECT_EQ(decoded.error(), c.error) << c.what;
    }
    EXPECT_EQ(decode_version("\x02\x00").error(), "Bad message: malformed version");
    // A name without its value breaks the pairing and must be an error, not an extension with an
    // empty value.
    EXPECT_EQ(decode_version("\x02" + be32(3) + str("name")).error(), "Bad message: malformed extension list");
    EXPECT_EQ(decode_version("\x65" + be32(3)).error(), "Unexpected packet");
    // Eight bytes where the four numbers need 32.
    EXPECT_EQ(decode_limits(be64(1)).error(), "Bad message: malformed limits");
}
