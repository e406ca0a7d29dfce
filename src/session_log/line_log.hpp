#pragma once
// LineLog: terminal output turned into the plain lines a person would read.
//
// Not a screen: it keeps one logical line (the one the cursor is on, possibly spanning
// several rows), applies the cursor movements and erasures that stay within it and
// appends it to the finished text when a line feed leaves its last row. Full-screen
// programs on the alternate screen are replaced by one marker line, and the echo of the
// shell-integration line is left out.
//
// Pure; lives on the log writer thread only.

#include "session_log/vt_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnowick::session_log {

// Unicode White_Space.
bool is_white_space(char32_t c);

// The count n of a CSI sequence: its first parameter, where missing or 0 means 1.
std::size_t count(const VtParams& params);

class LineLog final : public VtConsumer {
public:
    // A line never grows beyond this many cells; the next character starts a new line.
    static constexpr std::size_t max_cells = 65536;

    explicit LineLog(std::uint16_t width = 0);

    void print(char32_t c) override;
    void execute(std::uint8_t byte) override;
    void csi_dispatch(const VtParams& params, std::string_view intermediates, bool ignore,
                      char final_char) override;
    void esc_dispatch(std::string_view intermediates, bool ignore, std::uint8_t final_byte) override;

    // Finishes the current line.
    void commit();
    void save_cursor();
    void restore_cursor();
    void erase_to_row_end(std::size_t from);

    // A new terminal width; clears the pending wrap.
    void set_width(std::uint16_t width);
    // Appends a line of our own to the finished text, ahead of the line being built.
    void append_finished(std::string_view text) { out_.append(text); }

    // Finished text not yet taken; the writer moves it out after every message.
    std::string& out() { return out_; }
    bool alt_screen() const { return alt_screen_; }
    // The current line holds nothing but white space.
    bool line_is_blank() const;
    std::size_t line_length() const { return len_; }
    std::size_t col() const { return col_; }
    std::uint64_t lines() const { return lines_; }

private:
    std::size_t row_start() const { return width_ ? col_ - col_ % width_ : 0; }
    std::size_t row_end() const { return row_start() + width_; }

    // Every change of a cell goes through set(): it keeps the saved line restorable.
    void set(std::size_t i, char32_t c);
    void ensure_storage(std::size_t n);
    // Pads the line with blanks up to n cells.
    void pad_to(std::size_t n);
    void truncate(std::size_t n) { if (len_ > n) len_ = n; }
    void blank_range(std::size_t from, std::size_t to);
    void clear_line();
    void drop_saved();
    void start_undo_record();

    void insert_blanks(std::size_t n);
    void delete_chars(std::size_t n);
    void set_alt_screen(char final_char);

    // The logical line is cells_[0, len_). Cells beyond len_ are stale storage: cutting
    // the line only moves len_, so the saved line can come back without a copy.
    std::vector<char32_t> cells_;
    std::size_t len_ = 0;
    std::string out_;
    std::size_t col_ = 0;
    std::size_t width_ = 0;
    bool wrap_pending_ = false;
    bool alt_screen_ = false;
    std::uint64_t lines_ = 0;

    // The saved cursor. Instead of a copy of the line (up to 256 KiB per ESC 7 / ESC 8),
    // the first change to each cell below saved_len_ since the save records the cell's
    // old value; restoring undoes those records. Both cost at most one record per cell
    // change, so the work per input byte stays that of the change itself.
    struct UndoRecord {
        std::uint32_t index;
        char32_t old;
    };
    bool has_saved_ = false;
    std::size_t saved_len_ = 0;
    std::size_t saved_col_ = 0;
    bool saved_wrap_pending_ = false;
    std::uint64_t saved_lines_ = 0;
    std::vector<UndoRecord> undo_;
    std::vector<std::uint32_t> touched_;  // per cell: the epoch of its last record
    std::uint32_t epoch_ = 1;
};

}  // namespace tarnowick::session_log
