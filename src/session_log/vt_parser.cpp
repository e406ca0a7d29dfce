/*
 * Runs the state machine one byte at a time. byte() hands ground-state bytes to ground_byte(), and
 * in every other state lets anywhere() claim CAN, SUB and ESC before the per-state switch runs.
 * ESC goes through enter_escape(), which clears what the last sequence collected, so the dispatch
 * paths leave their leftovers in place. Digits build up in param_ and move into params_ at each
 * separator and once more at the final byte. Progress is held in members, so a sequence or a UTF-8
 * character may be split between advance() calls at any byte.
 */
#include "session_log/vt_parser.hpp"

#include <algorithm>

namespace tarnowick::session_log {

namespace {
constexpr char32_t replacement_char = 0xFFFD;
constexpr std::uint8_t esc = 0x1B;
constexpr std::uint8_t can = 0x18;
constexpr std::uint8_t sub = 0x1A;
constexpr std::uint8_t bel = 0x07;
constexpr std::uint8_t del = 0x7F;

// Also matches ESC, CAN and SUB, so ESC has to be tested before this, and outside ground
// anywhere() has to run first.
bool is_c0(std::uint8_t b) { return b < 0x20; }
bool is_intermediate(std::uint8_t b) { return b >= 0x20 && b <= 0x2F; }
bool is_final(std::uint8_t b) { return b >= 0x40 && b <= 0x7E; }
bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }
bool is_private_marker(std::uint8_t b) { return b >= 0x3C && b <= 0x3F; }
}  // namespace

// Every group owns at least one value, so the one check on values_count_ also bounds starts_ and
// lengths_. For 1;38:5:196 the values are 1 38 5 196, the starts 0 1 and the lengths 1 3.
void VtParams::push(std::uint16_t v) {
    if (is_full()) return;
    starts_[groups_] = static_cast<std::uint8_t>(values_count_);
    lengths_[groups_] = 1;
    values_[values_count_++] = v;
    ++groups_;
}

void VtParams::extend(std::uint16_t v) {
    if (is_full()) return;
    // Without a group, groups_ - 1 would wrap around and index far outside lengths_.
    if (groups_ == 0) {
        push(v);
        return;
    }
    values_[values_count_++] = v;
    ++lengths_[groups_ - 1];
}

void VtParser::advance(std::span<const std::uint8_t> bytes, VtConsumer& consumer) {
    for (std::uint8_t b : bytes) byte(b, consumer);
}

// Whatever was being collected is abandoned without a dispatch. The UTF-8 fields need no reset,
// because ground_byte() closes an unfinished character before it gets here.
void VtParser::enter_escape() {
    state_ = State::escape;
    params_.clear();
    param_ = 0;
    param_is_sub_ = false;
    intermediate_count_ = 0;
    ignoring_ = false;
}

// A private marker takes a slot too: in CSI ? $ p the '?' and '$' fill both, and a third byte
// would set the flag.
void VtParser::collect(std::uint8_t b) {
    if (intermediate_count_ == max_intermediates) {
        ignoring_ = true;
        return;
    }
    intermediates_[intermediate_count_++] = static_cast<char>(b);
}

void VtParser::param_digit(std::uint8_t b) {
    // Clamping at every digit keeps the 32-bit sum from overflowing: it peaks at 65535 * 10 + 9.
    // For 99999 the value goes 9999, then 65535.
    param_ = std::min<std::uint32_t>(max_param_value, param_ * 10 + (b - '0'));
}

// Finishes the value collected so far; `sub` tells whether the next one is its
// sub-parameter (':') or a new parameter (';' or the end of the sequence).
void VtParser::param_separator(bool sub) {
    if (params_.is_full()) {
        ignoring_ = true;
    } else if (param_is_sub_) {
        params_.extend(static_cast<std::uint16_t>(param_));
    } else {
        params_.push(static_cast<std::uint16_t>(param_));
    }
    param_ = 0;
    // Set last, since the branches above need the separator that came before the value just
    // stored. In 4:3m the ':' pushes 4, and the 'm' then extends that group with 3.
    param_is_sub_ = sub;
}

void VtParser::csi_dispatch(std::uint8_t final_byte, VtConsumer& c) {
    // The last value has no separator of its own, so it is stored here. CSI 5;m therefore yields 5
    // and 0.
    param_separator(false);
    // Both the parameters and the view point into the parser and are overwritten by later
    // sequences; a consumer that keeps them must copy.
    c.csi_dispatch(params_, std::string_view(intermediates_.data(), intermediate_count_), ignoring_,
                   static_cast<char>(final_byte));
    state_ = State::ground;
}

// Transitions that apply in every state but ground. Returns true when b was handled.
bool VtParser::anywhere(std::uint8_t b, VtConsumer& c) {
    switch (b) {
    case can:
    case sub:
        c.execute(b);
        state_ = State::ground;
        return true;
    case esc:
        enter_escape();
        return true;
    default:
        return false;
    }
}

void VtParser::utf8_invalid(VtConsumer& c) {
    utf8_needed_ = 0;
    c.print(replacement_char);
}

void VtParser::ground_byte(std::uint8_t b, VtConsumer& c) {
    if (utf8_needed_ > 0) {
        // The bounds may be narrowed for the second byte only, so they are widened again after it.
        // E2 82 AC gives 2, then 0x82, then 0x20AC.
        if (b >= utf8_lower_ && b <= utf8_upper_) {
            code_point_ = (code_point_ << 6) | (b & 0x3F);
            utf8_lower_ = 0x80;
            utf8_upper_ = 0xBF;
            if (--utf8_needed_ == 0) {
                // C2 85 decodes to U+0085 and arrives as execute(0x85).
                if (code_point_ >= 0x80 && code_point_ <= 0x9F) {
                    c.execute(static_cast<std::uint8_t>(code_point_));
                } else {
                    c.print(code_point_);
                }
            }
            return;
        }
        // The sequence so far is a maximal subpart: one U+FFFD, then b starts afresh.
        utf8_invalid(c);
    }
    // Also reached by the byte that broke a character: E2 41 prints U+FFFD and then 'A'.
    if (b < 0x80) {
        if (b == esc) {
            enter_escape();
        } else if (is_c0(b)) {
            c.execute(b);
        } else if (b != del) {
            c.print(b);
        }
        return;
    }
    utf8_lower_ = 0x80;
    utf8_upper_ = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        utf8_needed_ = 1;
        code_point_ = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        utf8_needed_ = 2;
        code_point_ = b & 0x0F;
        if (b == 0xE0) utf8_lower_ = 0xA0;  // overlong
        if (b == 0xED) utf8_upper_ = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        utf8_needed_ = 3;
        code_point_ = b & 0x07;
        if (b == 0xF0) utf8_lower_ = 0x90;  // overlong
        if (b == 0xF4) utf8_upper_ = 0x8F;  // beyond U+10FFFF
    } else {
        c.print(replacement_char);
    }
}

void VtParser::byte(std::uint8_t b, VtConsumer& c) {
    if (state_ == State::ground) {
        ground_byte(b, c);
        return;
    }
    if (anywhere(b, c)) return;

    switch (state_) {
    case State::ground:
        break;

    case State::escape:
        // A control inside a sequence acts at once and leaves the collecting undisturbed: ESC [ 3
        // LF 1 m executes LF, then dispatches 31.
        if (is_c0(b)) {
            c.execute(b);
        } else if (is_intermediate(b)) {
            collect(b);
            state_ = State::escape_intermediate;
        } else if (b == '[') {
            state_ = State::csi_entry;
        } else if (b == ']') {
            state_ = State::osc_string;
        } else if (b == 'P') {
            state_ = State::dcs_entry;
        } else if (b == 'X' || b == '^' || b == '_') {
            state_ = State::sos_pm_apc_string;
        } else if (b >= 0x30 && b <= 0x7E) {
            // This range includes the introducers tested above, so it must come after them.
            c.esc_dispatch(std::string_view(intermediates_.data(), intermediate_count_), ignoring_, b);
            state_ = State::ground;
        }
        break;

    case State::escape_intermediate:
        if (is_c0(b)) {
            c.execute(b);
        } else if (is_intermediate(b)) {
            collect(b);
        } else if (b >= 0x30 && b <= 0x7E) {
            c.esc_dispatch(std::string_view(intermediates_.data(), intermediate_count_), ignoring_, b);
            state_ = State::ground;
        }
        break;

    case State::csi_entry:
        if (is_c0(b)) {
            c.execute(b);
        } else if (is_intermediate(b)) {
            collect(b);
            state_ = State::csi_intermediate;
        } else if (is_digit(b)) {
            param_digit(b);
            state_ = State::csi_param;
        } else if (b == ';' || b == ':') {
            // A leading separator stores an empty first value: CSI ;5H gives 0 and 5.
            param_separator(b == ':');
            state_ = State::csi_param;
        } else if (is_private_marker(b)) {
            collect(b);
            state_ = State::csi_param;
        } else if (is_final(b)) {
            csi_dispatch(b, c);
        }
        break;

    case State::csi_param:
        if (is_c0(b)) {
            c.execute(b);
        } else if (is_digit(b)) {
            param_digit(b);
        } else if (b == ';' || b == ':') {
            param_separator(b == ':');
        } else if (is_private_marker(b)) {
            // A marker is valid only right after the '['. Unlike an overflow, which still
            // dispatches with the flag set, this drops the sequence entirely.
            state_ = State::csi_ignore;
        } else if (is_intermediate(b)) {
            collect(b);
            state_ = State::csi_intermediate;
        } else if (is_final(b)) {
            csi_dispatch(b, c);
        }
        break;

    case State::csi_intermediate:
        if (is_c0(b)) {
            c.execute(b);
        } else if (is_intermediate(b)) {
            collect(b);
        } else if (b >= 0x30 && b <= 0x3F) {
            state_ = State::csi_ignore;
        } else if (is_final(b)) {
            csi_dispatch(b, c);
        }
        break;

    case State::csi_ignore:
        if (is_c0(b)) {
            c.execute(b);
        } else if (is_final(b)) {
            state_ = State::ground;
        }
        break;

    // Device control strings are swallowed, but their header is still parsed so that the
    // string ends where a terminal would end it.
    case State::dcs_entry:
        if (is_intermediate(b)) {
            state_ = State::dcs_intermediate;
        } else if (is_digit(b) || b == ';' || b == ':' || is_private_marker(b)) {
            state_ = State::dcs_param;
        } else if (is_final(b)) {
            // Here the final byte opens the string body instead of ending the sequence.
            state_ = State::dcs_passthrough;
        }
        break;

    case State::dcs_param:
        if (is_intermediate(b)) {
            state_ = State::dcs_intermediate;
        } else if (is_private_marker(b)) {
            state_ = State::dcs_ignore;
        } else if (is_final(b)) {
            state_ = State::dcs_passthrough;
        }
        break;

    case State::dcs_intermediate:
        if (b >= 0x30 && b <= 0x3F) {
            state_ = State::dcs_ignore;
        } else if (is_final(b)) {
            state_ = State::dcs_passthrough;
        }
        break;

    // No byte leaves these states here; the way out is anywhere().
    case State::dcs_passthrough:
    case State::dcs_ignore:
    case State::sos_pm_apc_string:
        break;

    case State::osc_string:
        // The BEL is consumed as a terminator and is not passed to execute().
        if (b == bel) state_ = State::ground;
        break;
    }
}

}  // namespace tarnowick::session_log
