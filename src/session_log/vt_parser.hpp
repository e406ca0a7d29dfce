#pragma once
// Escape-sequence parser for terminal output.
//
// Reference model: Paul Williams' DEC VT500-series parser state machine
// (vt100.net/emu/dec_ansi_parser), with the UTF-8 handling and parameter bounds of
// alacritty's vte crate. Departures from the reference:
// - The input is UTF-8. It is decoded in the ground state only (maximal-subpart rule,
//   U+FFFD for each invalid part); 8-bit C1 bytes are never controls, a stray one in
//   ground prints U+FFFD and one inside a sequence is ignored. C1 controls that arrive
//   UTF-8 encoded (U+0080..U+009F) are executed like C0 controls.
// - DEL is ignored everywhere, ground included.
// - ':' separates sub-parameters (ECMA-48 8.3.16) instead of sending the sequence to
//   csi-ignore.
// - The private markers 0x3C..0x3F at csi-entry are collected as intermediates.
// - OSC, DCS and SOS/PM/APC strings are swallowed: none of their bytes reaches the
//   consumer. A string ends on ESC (the following "\" dispatches as ESC \), on CAN or
//   SUB, and an OSC also on BEL.
// - Parameters saturate at 65535; at most max_params values (sub-parameters count) and
//   max_intermediates bytes are kept; the excess sets the ignore flag and the sequence
//   is still dispatched.
// Pure: no I/O, no allocation per byte; all state survives across calls to advance().

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnowick::session_log {

// The parameters of one CSI sequence: groups of a parameter and its sub-parameters.
// A missing parameter reads as 0; an empty sequence has one group holding 0.
class VtParams {
public:
    // Matches vte: enough for every real sequence, small enough to live on the stack.
    static constexpr std::size_t max_params = 32;

    std::size_t size() const { return groups_; }
    bool empty() const { return groups_ == 0; }
    // Group i: its parameter first, then its sub-parameters.
    std::span<const std::uint16_t> operator[](std::size_t i) const {
        return {values_.data() + starts_[i], lengths_[i]};
    }
    // The first value of group i (0 when the group does not exist).
    std::uint16_t first(std::size_t i) const { return i < groups_ ? values_[starts_[i]] : 0; }

    bool is_full() const { return values_count_ == max_params; }
    void clear() { groups_ = 0; values_count_ = 0; }
    // Starts a new group with value v.
    void push(std::uint16_t v);
    // Adds v as a sub-parameter of the last group.
    void extend(std::uint16_t v);

private:
    std::array<std::uint16_t, max_params> values_{};
    std::array<std::uint8_t, max_params> starts_{};
    std::array<std::uint8_t, max_params> lengths_{};
    std::size_t groups_ = 0;
    std::size_t values_count_ = 0;
};

// What the parser reports. No defaults: a consumer must say what it does with each.
class VtConsumer {
public:
    virtual ~VtConsumer() = default;
    // A printable character (decoded; U+FFFD for invalid UTF-8).
    virtual void print(char32_t c) = 0;
    // A C0 control (0x00..0x1F) or a UTF-8 encoded C1 control (0x80..0x9F).
    virtual void execute(std::uint8_t byte) = 0;
    virtual void csi_dispatch(const VtParams& params, std::string_view intermediates, bool ignore,
                              char final_char) = 0;
    virtual void esc_dispatch(std::string_view intermediates, bool ignore, std::uint8_t final_byte) = 0;
};

class VtParser {
public:
    static constexpr std::size_t max_intermediates = 2;
    static constexpr std::uint16_t max_param_value = 65535;

    // Feeds bytes; the consumer is borrowed for this call only.
    void advance(std::span<const std::uint8_t> bytes, VtConsumer& consumer);
    void advance(std::string_view bytes, VtConsumer& consumer) {
        advance(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), consumer);
    }

private:
    enum class State : std::uint8_t {
        ground,
        escape,
        escape_intermediate,
        csi_entry,
        csi_param,
        csi_intermediate,
        csi_ignore,
        dcs_entry,
        dcs_param,
        dcs_intermediate,
        dcs_passthrough,
        dcs_ignore,
        osc_string,
        sos_pm_apc_string,
    };

    void byte(std::uint8_t b, VtConsumer& c);
    void ground_byte(std::uint8_t b, VtConsumer& c);
    void utf8_invalid(VtConsumer& c);
    bool anywhere(std::uint8_t b, VtConsumer& c);
    void enter_escape();
    void collect(std::uint8_t b);
    void param_digit(std::uint8_t b);
    void param_separator(bool sub);
    void csi_dispatch(std::uint8_t final_byte, VtConsumer& c);

    State state_ = State::ground;

    // UTF-8 decoder (ground only).
    char32_t code_point_ = 0;
    std::uint8_t utf8_needed_ = 0;
    std::uint8_t utf8_lower_ = 0x80;
    std::uint8_t utf8_upper_ = 0xBF;

    // Sequence being collected.
    VtParams params_;
    std::uint32_t param_ = 0;
    bool param_is_sub_ = false;
    std::array<char, max_intermediates> intermediates_{};
    std::size_t intermediate_count_ = 0;
    bool ignoring_ = false;
};

}  // namespace tarnowick::session_log
