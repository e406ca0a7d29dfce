// The SFTP packet decoder on a hostile byte stream: framing, replies, attributes, name
// lists, VERSION and the limits reply. No crash, no allocation beyond what the bytes
// carry, and the same packets however the stream is cut. A decoded name list never holds
// more entries than its packet has room for, and attributes survive a round trip.
//
// Input: the bytes a server sends.

#include "sftp/codec.hpp"
#include "fuzz_support.hpp"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

namespace sftp = tarnowick::sftp;

constexpr const char* target = "sftp_codec";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

// A small bound, so that the fuzzer reaches it with short inputs too.
constexpr std::size_t bound = 4096;

// What one pass over a stream produced: the packets in order, whether the reader reported an
// error, and the bytes still buffered at the end. Two of these are compared to show that cutting
// makes no difference.
struct Framed {
    std::vector<std::string> packets;
    bool failed = false;
    std::size_t left = 0;
};

// A null cuts feeds the whole stream at once. Otherwise each piece is 1 to 64 bytes, or up to what
// is left, so length fields and payloads get split across feeds.
Framed frame(std::string_view stream, tarnowick::fuzz::Rng* cuts) {
    sftp::PacketReader reader(bound);
    Framed out;
    std::size_t at = 0;
    while (at < stream.size() && !out.failed) {
        std::size_t n = cuts ? 1 + cuts->below(std::min<std::size_t>(stream.size() - at, 64)) : stream.size() - at;
        reader.feed(stream.substr(at, n));
        at += n;
        // One feed can complete several packets, so the reader is drained before more bytes go in.
        // An error leaves both loops, and the rest of the stream is never fed.
        for (;;) {
            auto next = reader.next();
            if (!next.ok()) {
                out.failed = true;
                break;
            }
            // An empty optional means the next packet is still incomplete, which is no error.
            if (!next.value()) break;
            out.packets.push_back(std::move(*next.value()));
        }
    }
    out.left = reader.buffered_bytes();
    return out;
}

// Takes attributes that were already decoded, so it compares values and not the bytes they first
// came from.
void check_attributes(const sftp::Attributes& attrs) {
    std::string bytes;
    sftp::encode_attributes(bytes, attrs);
    auto back = sftp::decode_attributes(bytes);
    CHECK(back.ok(), "encoded attributes do not decode");
    CHECK(back.value().first == attrs, "attributes changed in a round trip");
    CHECK(back.value().second == bytes.size(), "attributes not read to their end");
}

void check_packet(const std::string& payload) {
    CHECK(!payload.empty() && payload.size() <= bound, "a packet outside the bound");
    auto header = sftp::read_header(payload);
    if (!header.ok()) return;
    if (header.value().type == sftp::packet_type::version) {
        auto version = sftp::decode_version(payload);
        if (version.ok()) {
            std::size_t bytes = 0;
            for (const auto& [name, data] : version.value().extensions) bytes += 8 + name.size() + data.size();
            // The 5 is the type byte and the 4-byte version number; each extension adds two 4-byte
            // string lengths. One with a 5-byte name and 1 byte of data gives 5 + 8 + 6 = 19.
            CHECK(5 + bytes == payload.size(), "extensions that do not add up to the packet");
        }
        return;
    }
    auto reply = sftp::decode_reply(payload);
    if (!reply.ok()) {
        const auto& e = reply.error();
        CHECK(e == "Unexpected packet" || e.starts_with("Bad message: "), "an unexpected failure text");
        return;
    }
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, sftp::NameReply>) {
                // An entry takes at least 12 bytes: two string lengths and the attribute flags, 4
                // bytes each. A 4096-byte payload thus allows at most 341 entries.
                CHECK(r.entries.size() * 12 <= payload.size(), "more names than the packet holds");
                for (const auto& entry : r.entries) {
                    CHECK(entry.filename.size() + entry.longname.size() <= payload.size(), "a name larger than its packet");
                    check_attributes(entry.attrs);
                }
            } else if constexpr (std::is_same_v<R, sftp::AttrsReply>) {
                check_attributes(r.attrs);
            } else if constexpr (std::is_same_v<R, sftp::DataReply>) {
                // The 9 is the type byte, the 4-byte request id and the 4-byte data length.
                CHECK(r.data.size() + 9 <= payload.size(), "data larger than its packet");
            } else if constexpr (std::is_same_v<R, sftp::HandleReply>) {
                CHECK(r.handle.size() <= 256, "a handle over 256 bytes");
            } else if constexpr (std::is_same_v<R, sftp::ExtendedReply>) {
                (void)sftp::decode_limits(r.data);
            } else {
                (void)sftp::status_text(r);
            }
        },
        reply.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stream(reinterpret_cast<const char*>(data), size);
    const auto whole = frame(stream, nullptr);
    // Seeding from the input gives the same cuts on every run, so a failure can be reproduced.
    tarnowick::fuzz::Rng cuts(tarnowick::fuzz::hash_of(stream));
    const auto pieces = frame(stream, &cuts);
    CHECK(whole.failed == pieces.failed, "framing fails for one cut and not another");
    // This holds after a framing error too: the packets before it must match.
    CHECK(whole.packets == pieces.packets, "other packets for another cut");
    // After an error part of the stream may be unfed, so the sum holds only for clean framing.
    // Each packet counts its 4-byte length prefix: a 3-byte payload with 3 bytes left over makes 4
    // + 3 + 3 = 10.
    if (!whole.failed) {
        std::size_t framed = whole.left;
        for (const auto& p : whole.packets) framed += 4 + p.size();
        CHECK(framed == size, "bytes lost in framing");
    }
    for (const auto& p : whole.packets) check_packet(p);
    // The raw bytes as an attribute block and a name list body as well.
    if (auto attrs = sftp::decode_attributes(stream); attrs.ok()) {
        CHECK(attrs.value().second <= size, "attributes read past their end");
        check_attributes(attrs.value().first);
    }
    // The type byte and a zero request id take 5 bytes, so the input starts at the entry count.
    // Cutting it to bound - 5 keeps the payload within the size that check_packet demands.
    check_packet(std::string(1, static_cast<char>(sftp::packet_type::name)) + std::string(4, '\0') +
                 std::string(stream.substr(0, bound - 5)));
    return 0;
}
