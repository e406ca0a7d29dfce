/*
 * Applies parsed terminal events to one logical line and turns it into UTF-8 text once it is
 * finished. Printed characters, control bytes and escape sequences edit cells_ at col_; commit()
 * encodes the result into out_ and starts an empty line. Rows are not stored: the cursor's row is
 * col_ / width_, and a width of 0 means one endless row. Edits go through set(), which records old
 * cell values so that restore_cursor() can bring back what save_cursor() marked, as long as that
 * line has not been committed.
 */
#include "session_log/line_log.hpp"

#include <algorithm>

namespace tarnowick::session_log {

namespace {
// The echo of the shell-integration line that the terminal view types after connecting.
constexpr std::string_view shell_integration_mark = "__tw='printf";
constexpr std::string_view full_screen_marker = "[full-screen program output omitted]\n";
// The last column a line of max_cells can have; print() commits the line before it would write
// beyond it.
constexpr std::size_t max_col = 65535;

// The lead byte carries the length and the top bits, each further byte six more bits: U+20AC gives
// E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_alt_screen_mode(std::uint16_t mode) { return mode == 47 || mode == 1047 || mode == 1049; }
}  // namespace

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::size_t count(const VtParams& params) {
    std::size_t n = params.first(0);
    return n == 0 ? 1 : n;
}

LineLog::LineLog(std::uint16_t width) : width_(width) {}

// Storage only grows, and both vectors grow together because set() indexes them alike. New
// touched_ entries are 0, which is never a current epoch, so those cells count as not yet
// recorded.
void LineLog::ensure_storage(std::size_t n) {
    if (cells_.size() < n) {
        cells_.resize(n, U' ');
        touched_.resize(n, 0);
    }
}

// The caller must have made room for i. Only the first change since the save is recorded: if a
// saved 'b' is overwritten by 'x' and then 'y', undo_ holds just 'b'.
void LineLog::set(std::size_t i, char32_t c) {
    if (has_saved_ && i < saved_len_ && touched_[i] != epoch_) {
        undo_.push_back({static_cast<std::uint32_t>(i), cells_[i]});
        touched_[i] = epoch_;
    }
    cells_[i] = c;
}

void LineLog::pad_to(std::size_t n) {
    if (len_ >= n) return;
    ensure_storage(n);
    // The cells from len_ on may hold old text from a line that was cut, so they must be blanked
    // before they become visible again.
    for (std::size_t i = len_; i < n; ++i) set(i, U' ');
    len_ = n;
}

void LineLog::blank_range(std::size_t from, std::size_t to) {
    // Clamping to len_ means that erasing never lengthens the line.
    to = std::min(to, len_);
    for (std::size_t i = from; i < to; ++i) set(i, U' ');
}

void LineLog::clear_line() {
    len_ = 0;
    col_ = 0;
    wrap_pending_ = false;
}

void LineLog::drop_saved() {
    has_saved_ = false;
    undo_.clear();
}

bool LineLog::line_is_blank() const {
    return std::all_of(cells_.begin(), cells_.begin() + static_cast<std::ptrdiff_t>(len_), is_white_space);
}

void LineLog::commit() {
    std::size_t end = len_;
    while (end > 0 && is_white_space(cells_[end - 1])) --end;
    const std::size_t start = out_.size();
    for (std::size_t i = 0; i < end; ++i) append_utf8(out_, cells_[i]);
    // Only the text appended by this call is searched. A line with the mark is taken out again
    // whole, without a newline, but still counts in lines_.
    if (std::string_view(out_).substr(start).find(shell_integration_mark) != std::string_view::npos) {
        out_.resize(start);
    } else {
        out_.push_back('\n');
    }
    ++lines_;
    clear_line();
    // The saved cursor belongs to the finished line and can never be restored now.
    drop_saved();
}

void LineLog::start_undo_record() {
    undo_.clear();
    // A new epoch makes every mark in touched_ outdated without visiting the cells. When the
    // counter wraps to 0 the marks are reset, since old ones could otherwise match a later epoch.
    if (++epoch_ == 0) {
        std::fill(touched_.begin(), touched_.end(), 0);
        epoch_ = 1;
    }
}

void LineLog::save_cursor() {
    has_saved_ = true;
    saved_len_ = len_;
    saved_col_ = col_;
    saved_wrap_pending_ = wrap_pending_;
    saved_lines_ = lines_;
    start_undo_record();
}

void LineLog::restore_cursor() {
    if (!has_saved_ || saved_lines_ != lines_) return;
    // Each cell has at most one record, so the order of undoing does not matter. The indexes stay
    // valid because storage never shrinks.
    for (const UndoRecord& r : undo_) cells_[r.index] = r.old;
    len_ = saved_len_;
    col_ = saved_col_;
    wrap_pending_ = saved_wrap_pending_;
    // The line is the saved one again and stays saved.
    start_undo_record();
}

void LineLog::erase_to_row_end(std::size_t from) {
    // If more rows follow, the cells are blanked so that those rows keep their place; otherwise
    // the line is cut. At width 80 and from 10, a length of 200 stays 200, while a length of 60
    // becomes 10.
    if (width_ > 0 && len_ > row_end()) {
        blank_range(from, row_end());
    } else {
        truncate(from);
    }
}

void LineLog::set_width(std::uint16_t width) {
    width_ = width;
    wrap_pending_ = false;
}

void LineLog::print(char32_t c) {
    if (alt_screen_) return;
    // After the last column of a row is filled, the cursor stays on it and the step to the next
    // row waits for another character. At width 80, column 79 is followed by 80, but a carriage
    // return in between goes back to 0.
    if (wrap_pending_) {
        ++col_;
        wrap_pending_ = false;
    }
    if (col_ > max_col) commit();
    pad_to(col_);
    // pad_to() has made len_ at least col_, so equality means appending a cell; otherwise an
    // existing one is overwritten.
    if (col_ == len_) {
        ensure_storage(len_ + 1);
        ++len_;
    }
    set(col_, c);
    if (width_ > 0 && col_ % width_ == width_ - 1) {
        wrap_pending_ = true;
    } else {
        ++col_;
    }
}

void LineLog::execute(std::uint8_t byte) {
    if (alt_screen_) return;
    switch (byte) {
    case 0x08:
        if (col_ > row_start()) --col_;
        wrap_pending_ = false;
        break;
    case 0x09: {
        // Tab stops are every 8 columns within the row, limited to its last column: at width 80,
        // column 5 goes to 8 and column 77 to 79.
        std::size_t target = width_ > 0
                                 ? row_start() + std::min(width_ - 1, (col_ % width_) / 8 * 8 + 8)
                                 : col_ / 8 * 8 + 8;
        target = std::min(target, max_col);
        if (col_ < target) {
            pad_to(target);
            col_ = target;
        }
        wrap_pending_ = false;
        break;
    }
    case 0x0A:
    case 0x0B:
    case 0x0C:
        // The line is finished only from its last row; higher up, the cursor just moves down. At
        // width 80 and length 100, column 10 becomes 90, and a line feed there commits. The max()
        // keeps an empty line from underflowing.
        if (width_ == 0 || col_ / width_ >= (std::max<std::size_t>(len_, 1) - 1) / width_) {
            commit();
        } else {
            col_ += width_;
            wrap_pending_ = false;
        }
        break;
    case 0x0D:
        col_ = row_start();
        wrap_pending_ = false;
        break;
    default:
        break;
    }
}

void LineLog::esc_dispatch(std::string_view intermediates, bool, std::uint8_t final_byte) {
    if (alt_screen_ || !intermediates.empty()) return;
    if (final_byte == '7') save_cursor();
    if (final_byte == '8') restore_cursor();
}

void LineLog::set_alt_screen(char final_char) {
    if (final_char == 'h' && !alt_screen_) {
        // Text before the switch is kept as its own line ahead of the marker, while a blank line
        // is discarded.
        if (!line_is_blank()) commit();
        clear_line();
        out_.append(full_screen_marker);
        alt_screen_ = true;
    } else if (final_char == 'l' && alt_screen_) {
        clear_line();
        alt_screen_ = false;
    }
}

void LineLog::insert_blanks(std::size_t n) {
    wrap_pending_ = false;
    if (col_ >= len_) return;
    std::size_t k = n;
    std::size_t src_end = len_;
    std::size_t new_len = len_ + n;
    if (width_ > 0) {
        // The cells pushed past the row end are dropped, so the following rows stay put.
        const std::size_t e = row_end();
        // Width 10, length 8, column 2 and n = 3 give k = 3, src_end = 7 and new_len = 10: cells 2
        // to 6 move to 5 to 9, cell 7 is dropped and 2 to 4 become blank.
        k = std::min(n, e - col_);
        src_end = std::min(len_, e - k);
        new_len = len_ > e ? len_ : std::min(len_ + k, e);
    }
    new_len = std::min(new_len, max_cells);
    ensure_storage(new_len);
    // Copies from right to left, because source and target overlap and a forward copy would
    // overwrite cells not yet moved.
    for (std::size_t i = src_end; i-- > col_;) {
        if (i + k < new_len) set(i + k, cells_[i]);
    }
    const std::size_t blank_end = std::min(col_ + k, new_len);
    for (std::size_t i = col_; i < blank_end; ++i) set(i, U' ');
    len_ = new_len;
}

void LineLog::delete_chars(std::size_t n) {
    wrap_pending_ = false;
    if (col_ >= len_) return;
    const std::size_t e = row_end();
    const std::size_t end = std::min({width_ > 0 ? e : len_, col_ + n, len_});
    const std::size_t removed = end - col_;
    // At width 10, column 2 and n = 3, a length of 25 moves cells 5 to 9 to 2 to 6 and blanks 7 to
    // 9; a length of 8 takes the other branch and shrinks to 5.
    if (width_ > 0 && len_ >= e) {
        // Only this row moves left; blanks fill its end, the following rows stay put.
        for (std::size_t i = end; i < e; ++i) set(i - removed, cells_[i]);
        for (std::size_t i = e - removed; i < e; ++i) set(i, U' ');
    } else {
        for (std::size_t i = end; i < len_; ++i) set(i - removed, cells_[i]);
        len_ -= removed;
    }
}

void LineLog::csi_dispatch(const VtParams& params, std::string_view intermediates, bool, char final_char) {
    if (intermediates == "?") {
        if (final_char != 'h' && final_char != 'l') return;
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (is_alt_screen_mode(params.first(i))) {
                set_alt_screen(final_char);
                return;
            }
        }
        return;
    }
    // This check comes after the "?" branch, so the sequence that leaves the alternate screen
    // still gets through.
    if (!intermediates.empty() || alt_screen_) return;

    const std::size_t n = count(params);
    const std::size_t r = row_start();
    const std::size_t bound = width_ > 0 ? r + width_ - 1 : max_col;
    switch (final_char) {
    case '@':
        insert_blanks(n);
        break;
    case 'A':
    case 'F':
        // A move above the line's first row is ignored whole, whereas a move down is limited to
        // the last row.
        if (width_ > 0 && col_ / width_ >= n) {
            col_ -= n * width_;
            if (final_char == 'F') col_ = row_start();
            wrap_pending_ = false;
        }
        break;
    case 'B':
    case 'E':
        if (width_ > 0) {
            const std::size_t row = col_ / width_;
            const std::size_t last = (std::max<std::size_t>(len_, 1) - 1) / width_;
            if (row < last) {
                col_ += width_ * std::min(last - row, n);
                wrap_pending_ = false;
            }
        }
        if (final_char == 'E') {
            col_ = row_start();
            wrap_pending_ = false;
        }
        break;
    case 'C':
        // The cursor may pass the end of the text; the gap is filled with blanks when something is
        // printed there.
        col_ = std::min(bound, col_ + n);
        wrap_pending_ = false;
        break;
    case 'D':
        col_ = std::max(r, col_ >= n ? col_ - n : 0);
        wrap_pending_ = false;
        break;
    case 'G':
        col_ = std::min(bound, r + n - 1);
        wrap_pending_ = false;
        break;
    case 'K':
        // Read directly instead of using n, because count() turns 0 into 1, which selects a
        // different erasure here.
        switch (params.first(0)) {
        case 0:
            // With a wrap pending, col_ is still on the character just printed; starting one
            // further keeps that character.
            erase_to_row_end(wrap_pending_ ? col_ + 1 : col_);
            break;
        case 1:
            blank_range(r, col_ + 1);
            break;
        case 2:
            erase_to_row_end(r);
            break;
        default:
            break;
        }
        break;
    case 'P':
        delete_chars(n);
        break;
    case 'X':
        blank_range(col_, std::min(col_ + n, width_ > 0 ? row_end() : len_));
        break;
    case 's':
        save_cursor();
        break;
    case 'u':
        restore_cursor();
        break;
    default:
        break;
    }
}

}  // namespace tarnowick::session_log
