// The file filters of the shell's dialogs, asked through GTK's own matching.
#include "shell/internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tarnowick::shell::detail::FileFilter;
using tarnowick::shell::detail::make_file_filter;

namespace {

// GTK looks only at the fields that contains announces, so the answer rests on the display name
// alone, with no path or MIME type involved.
bool shows(GtkFileFilter* filter, const char* name) {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    return gtk_file_filter_filter(filter, &info);
}

struct Case {
    const char* file;
    bool shown;
};

class DialogFilter : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto* f : filters_) g_object_unref(f);
    }
    // g_object_ref_sink turns a floating reference into one the fixture owns. TearDown drops it,
    // so a test can use the filter until its end without freeing it.
    GtkFileFilter* make(const FileFilter& spec) {
        GtkFileFilter* f = make_file_filter(spec);
        g_object_ref_sink(f);
        filters_.push_back(f);
        return f;
    }

private:
    std::vector<GtkFileFilter*> filters_;
};

TEST_F(DialogFilter, SessionFilesShowTheExtensionsInAnyCaseAndTheExactNames) {
    // The two lists follow different rules. Extensions match after a final dot in any case, so
    // "servers.INI" shows but a bare "ini" does not; whole names match by exact case, so "Config"
    // stays hidden.
    GtkFileFilter* filter = make({"Session Files", {"ini", "csv", "tarnowick"}, {"config"}});
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Session Files");
    for (const Case& c : std::vector<Case>{
             {"servers.ini", true},
             {"servers.INI", true},
             {"Team.TarNowick", true},
             {"list.csv", true},
             {"config", true},
             {"Config", false},
             {"config.bak", false},
             {"id_rsa", false},
             {"ini", false},
             {"servers.ini.txt", false},
         })
        EXPECT_EQ(shows(filter, c.file), c.shown) << c.file;
}

TEST_F(DialogFilter, AStarShowsEveryFile) {
    // A star must not be read as "anything after a dot", or "config" and "id_rsa" would be hidden.
    GtkFileFilter* filter = make({"All files", {"*"}, {}});
    for (const char* file : {"config", "id_rsa", ".hidden", "a.b.c"}) EXPECT_TRUE(shows(filter, file)) << file;
}

TEST_F(DialogFilter, PatternCharactersInANameStandForThemselves) {
    // Read as wildcards, "c?v" would show "a.csv" and "[x]*" would show "x". "[x]abc" catches the
    // half-way case, where the brackets are literal but the star is not.
    GtkFileFilter* filter = make({"Odd", {"c?v"}, {"[x]*"}});
    for (const Case& c : std::vector<Case>{
             {"a.c?v", true},
             {"a.C?V", true},
             {"a.csv", false},
             {"[x]*", true},
             {"x", false},
             {"[x]abc", false},
         })
        EXPECT_EQ(shows(filter, c.file), c.shown) << c.file;
}

}  // namespace
