// labels: sshd
#include "crontab/crontab.hpp"

#include "tool_tab.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tarnowick;
using crontab::CronEntry;
using test::run_task;

namespace {

// Builds the expected entry for a job line. The values follow the member order of CronEntry, with
// the comment flag last; enabled is false for a job that is commented out.
CronEntry job(std::string raw, std::string schedule, std::string command, std::string description,
              bool enabled = true) {
    return {enabled, std::move(raw), std::move(schedule), std::move(command), std::move(description), false};
}

// Expected entry for a line that is not a job: only the raw text is filled in, and enabled is
// false although the line need not start with "#".
CronEntry comment(std::string raw) { return {false, std::move(raw), "", "", "", true}; }

// Comparing the JSON text covers all the serialised members at once and prints both entries in
// full on a mismatch.
std::string entry_text(const CronEntry& e) { return e.to_json().dump(); }

}  // namespace

// The raw line is kept byte for byte, while the schedule is rebuilt with single blanks and the
// command loses only its outer white space. Leading "#" signs are stripped and the rest is tried
// as a job, which is then marked disabled. A shortcut may stand without a command, but five fields
// without one make the line a comment.
TEST(CronLine, EveryKindOfLine) {
    // UTF-8 forms of U+00A0 and U+3000, which must count as white space like blanks and tabs. They
    // stand in their own strings because a digit right after \xA0 in one literal would be read as
    // part of the escape.
    const std::string nbsp = "\xC2\xA0", ideographic_space = "\xE3\x80\x80";
    struct Case {
        std::string line;
        CronEntry expected;
    };
    const Case cases[] = {
        {"*/5 * * * * /usr/bin/backup.sh  --quiet",
         job("*/5 * * * * /usr/bin/backup.sh  --quiet", "*/5 * * * *", "/usr/bin/backup.sh  --quiet",
             "Every 5 minutes")},
        {"0\t3\t*  *\t* /opt/x.sh", job("0\t3\t*  *\t* /opt/x.sh", "0 3 * * *", "/opt/x.sh", "Every day at 3:00 AM")},
        {"  30 2 * * *   /x --y  ", job("  30 2 * * *   /x --y  ", "30 2 * * *", "/x --y", "Every day at 2:30 AM")},
        {"0" + nbsp + "3 * * * /x", job("0" + nbsp + "3 * * * /x", "0 3 * * *", "/x", "Every day at 3:00 AM")},
        {"# 0 3 * * * /opt/nightly.sh",
         job("# 0 3 * * * /opt/nightly.sh", "0 3 * * *", "/opt/nightly.sh", "Every day at 3:00 AM", false)},
        {"## 0 3 * * * /opt/nightly.sh",
         job("## 0 3 * * * /opt/nightly.sh", "0 3 * * *", "/opt/nightly.sh", "Every day at 3:00 AM", false)},
        {"#0,30 9-17/2 * * 1-5 /x",
         job("#0,30 9-17/2 * * 1-5 /x", "0,30 9-17/2 * * 1-5", "/x", "0,30 9-17/2 * * 1-5", false)},
        {ideographic_space + "# 0 3 * * * /x",
         job(ideographic_space + "# 0 3 * * * /x", "0 3 * * *", "/x", "Every day at 3:00 AM", false)},
        // Five fields and a command, but the minute field holds letters: prose.
        {"# Run the backup every night at three", comment("# Run the backup every night at three")},
        // ...while a digit passes the check, and rule 11 gives the fields back.
        {"# 5 things to do today please",
         job("# 5 things to do today please", "5 things to do today", "please", "5 things to do today", false)},
        {"@reboot /usr/local/bin/start.sh",
         job("@reboot /usr/local/bin/start.sh", "@reboot", "/usr/local/bin/start.sh", "At reboot")},
        {"@reboot", job("@reboot", "@reboot", "", "At reboot")},
        {"@daily\t  /usr/bin/cleanup  ", job("@daily\t  /usr/bin/cleanup  ", "@daily", "/usr/bin/cleanup",
                                               "Once a day at midnight")},
        {"@every_5m run", job("@every_5m run", "@every_5m", "run", "@every_5m")},
        {"# @weekly /x", job("# @weekly /x", "@weekly", "/x", "Once a week (Sunday, midnight)", false)},
        {"#@hourly", job("#@hourly", "@hourly", "", "Once an hour", false)},
        // Five fields without a command.
        {"0 3 * * *", comment("0 3 * * *")},
        {"0 3 * * * ", comment("0 3 * * * ")},
        {"# 0 3 * * *", comment("# 0 3 * * *")},
        {"MAILTO=root", comment("MAILTO=root")},
        {"SHELL=/bin/bash", comment("SHELL=/bin/bash")},
        {"#", comment("#")},
        {"###   ", comment("###   ")},
        {"", comment("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(entry_text(crontab::parse_cron_line(c.line)), entry_text(c.expected));
    }
}

TEST(CronLine, SplitScheduleNeedsFiveFieldsAndACommand) {
    struct Case {
        std::string text;
        // Holds the five fields followed by the command, or nullopt where the split must fail.
        std::optional<std::vector<std::string>> fields_and_command;
    };
    const Case cases[] = {
        {"1 2 3 4 5 cmd", std::vector<std::string>{"1", "2", "3", "4", "5", "cmd"}},
        {"  1  2\t3 4 5   cmd  arg ", std::vector<std::string>{"1", "2", "3", "4", "5", "cmd  arg"}},
        {"1 2 3 4 5", std::nullopt},
        {"1 2 3 4 5 ", std::nullopt},
        {"1 2 3 4 5 \t ", std::nullopt},
        {"1 2 3 4", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto split = crontab::split_schedule(c.text);
        // Stops the test on a mismatch, so below the next line both optionals are known to hold a
        // value and can be dereferenced.
        ASSERT_EQ(split.has_value(), c.fields_and_command.has_value());
        if (!split) continue;
        // Flattens the result into the six strings of the table, so one comparison checks fields
        // and command together.
        std::vector<std::string> got(split->fields.begin(), split->fields.end());
        got.emplace_back(split->command);
        EXPECT_EQ(got, *c.fields_and_command);
    }
}

// A lone "no crontab for" line counts as an empty table, and its text is dropped from raw_text
// too. With a second line the same words are an ordinary comment entry. Blank lines yield no entry
// but stay in raw_text, which keeps the output as received.
TEST(CronListing, LinesRawTextAndTheNoCrontabAnswer) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<CronEntry> entries;
        std::string raw_text;
    };
    // In the last case the carriage return is not followed by a line feed and stays in the raw
    // line, yet the command is plain "/x" because it is trimmed as white space.
    const Case cases[] = {
        {"empty output", "", {}, ""},
        {"no crontab, status 0", "crontab: no crontab for bob\n", {}, ""},
        {"no crontab without the prefix", "  no crontab for bob", {}, ""},
        {"a second line makes it a listing", "crontab: no crontab for bob\n0 3 * * * /x\n",
         {comment("crontab: no crontab for bob"), job("0 3 * * * /x", "0 3 * * *", "/x", "Every day at 3:00 AM")},
         "crontab: no crontab for bob\n0 3 * * * /x\n"},
        {"blank lines skipped, CR before LF dropped", "\n  \n0 3 * * * /x\r\n# hi\n\t\n",
         {job("0 3 * * * /x", "0 3 * * *", "/x", "Every day at 3:00 AM"), comment("# hi")},
         "\n  \n0 3 * * * /x\r\n# hi\n\t\n"},
        {"a last line without LF keeps a CR", "# a\n0 3 * * * /x\r",
         {comment("# a"), job("0 3 * * * /x\r", "0 3 * * *", "/x", "Every day at 3:00 AM")}, "# a\n0 3 * * * /x\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = crontab::parse_listing(c.output);
        crontab::CrontabData expected{c.entries, c.raw_text};
        EXPECT_EQ(data.to_json().dump(), expected.to_json().dump());
    }
}

// The other tests pass both sides through to_json, so a renamed or reordered key would change both
// alike and go unnoticed. This literal text fixes the key names and their order.
TEST(CronListing, JsonKeysInOrder) {
    crontab::CrontabData data{{job("@reboot x", "@reboot", "x", "At reboot")}, "@reboot x\n"};
    EXPECT_EQ(data.to_json().dump(),
              R"({"entries":[{"enabled":true,"raw_line":"@reboot x","schedule":"@reboot","command":"x",)"
              R"("description":"At reboot","is_comment":false}],"raw_text":"@reboot x\n"})");
}

// ---- against the test sshd ----

class Crontab : public ::testing::Test {
protected:
    // Runs the task to its end and hands back its Result, so a test can call it like a plain
    // function. The tab is a parameter so that tests can also name one without a connection.
    Result<crontab::CrontabData> list(const std::string& tab) {
        return run_task(crontab::crontab_list(t.store, t.ssh, tab));
    }
    Result<void> save(const std::string& tab, std::string content) {
        return run_task(crontab::crontab_save(t.store, t.ssh, tab, std::move(content)));
    }

    // Declared ahead of t, so it is constructed first and destroyed only after the tab is gone.
    test::CrontabLock crontab_lock;
    test::ToolTab t;
};

TEST_F(Crontab, ListsAnEmptyThenAFilledCrontab) {
    auto empty = list(t.tab);
    // The streamed error() is evaluated only when the assertion fails, which is when there is an
    // error to read.
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty.value().to_json().dump(), R"({"entries":[],"raw_text":""})");

    const std::string table = "MAILTO=root\n\n# 0 4 * * * /opt/off.sh\n*/5 * * * * /usr/bin/backup.sh  --quiet\n";
    // The table goes through the shell in single quotes, so it must not contain one itself. The
    // '%s' format keeps printf from interpreting percent signs or backslashes in the text.
    t.remote_ok("printf '%s' '" + table + "' | crontab -");
    auto filled = list(t.tab);
    ASSERT_TRUE(filled.ok()) << filled.error();
    // Compared both with the server's own listing and with the text that was installed, so neither
    // the remote command nor the parser may change a byte unnoticed.
    EXPECT_EQ(filled.value().raw_text, t.remote_ok("crontab -l"));
    EXPECT_EQ(filled.value().raw_text, table);
    crontab::CrontabData expected{{comment("MAILTO=root"),
                                   job("# 0 4 * * * /opt/off.sh", "0 4 * * *", "/opt/off.sh", "Every day at 4:00 AM",
                                       false),
                                   job("*/5 * * * * /usr/bin/backup.sh  --quiet", "*/5 * * * *",
                                       "/usr/bin/backup.sh  --quiet", "Every 5 minutes")},
                                  table};
    EXPECT_EQ(filled.value().to_json().dump(), expected.to_json().dump());
}

TEST_F(Crontab, SaveReplacesTheTableAsSentAndARejectedTableLeavesItAlone) {
    // Holds a tab, trailing blanks, a double blank, both kinds of quotes and a $ sign, which would
    // be altered if the text passed through a shell unquoted or were rebuilt from parsed entries.
    const std::string table = "# keep me\tas I am  \n@reboot /usr/local/bin/start.sh\n0 3 * * * echo 'a  b' \"$HOME\"\n";
    ASSERT_TRUE(save(t.tab, table).ok());
    EXPECT_EQ(t.remote_ok("crontab -l"), table);

    // Minute 61 is out of range, so the remote crontab command refuses the table. The error must
    // carry both its exit status and its message, and the table saved before must still be
    // installed.
    auto rejected = save(t.tab, "61 * * * * /x\n");
    ASSERT_FALSE(rejected.ok());
    EXPECT_TRUE(rejected.error().starts_with("Command exited with status 1: ")) << rejected.error();
    EXPECT_NE(rejected.error().find("errors in crontab file"), std::string::npos) << rejected.error();
    EXPECT_EQ(t.remote_ok("crontab -l"), table);

    // An empty text installs an empty table.
    ASSERT_TRUE(save(t.tab, "").ok());
    // An installed but empty table lists just like a missing one: no entries and empty raw text.
    auto listed = list(t.tab);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed.value().to_json().dump(), R"({"entries":[],"raw_text":""})");
}

TEST_F(Crontab, GatesAndTheTabsConnection) {
    // The vault gate comes first and records activity; then the tab's connection.
    t.forget_activity();
    auto no_tab = list("other-tab");
    ASSERT_FALSE(no_tab.ok());
    EXPECT_EQ(no_tab.error(), "No SSH connection for tab other-tab");
    // The call failed for lack of a connection, yet activity was recorded, so the vault gate had
    // already been passed by then.
    EXPECT_TRUE(t.has_activity());
    auto save_no_tab = save("other-tab", "");
    ASSERT_FALSE(save_no_tab.ok());
    EXPECT_EQ(save_no_tab.error(), "No SSH connection for tab other-tab");

    // Has to come after the calls above, which need an open vault to get as far as the connection
    // lookup. From here on even the connected tab is refused, for listing and for saving.
    t.lock_vault();
    auto locked = list(t.tab);
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error(), "vault is locked");
    auto save_locked = save(t.tab, "0 3 * * * /x\n");
    ASSERT_FALSE(save_locked.ok());
    EXPECT_EQ(save_locked.error(), "vault is locked");
}

// The server prints part of its answer, then its side of the connection dies.
TEST(CrontabDrop, ADroppedConnectionIsAnErrorNeverAPartialTable) {
    // The output holds one complete job line and one broken off in the middle, so a parser would
    // find a valid entry in it. The short sleep gives the output time to be sent before $PPID, the
    // parent process on the server side, is killed. In the raw string \n stays as two characters,
    // which printf turns into a line feed.
    test::FakeServer fake(R"(cat >/dev/null &
printf '0 3 * * * /first\n0 4 * * * /sec'
sleep 0.3
kill -KILL $PPID)");
    test::ToolTab t(fake.sshd_options());
    auto listed = run_task(crontab::crontab_list(t.store, t.ssh, t.tab));
    // If the call wrongly succeeds, the message shows the partial table that was accepted.
    ASSERT_FALSE(listed.ok()) << listed.value().raw_text;
    EXPECT_TRUE(listed.error().starts_with("Connection lost: ")) << listed.error();
    // The first tab's connection died with the listing, so saving needs a tab with a connection of
    // its own. A save cut off this way must report an error too, since its outcome is unknown.
    test::ToolTab t2(fake.sshd_options());
    auto saved = run_task(crontab::crontab_save(t2.store, t2.ssh, t2.tab, "0 3 * * * /x\n"));
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(saved.error().starts_with("Connection lost: ")) << saved.error();
}
