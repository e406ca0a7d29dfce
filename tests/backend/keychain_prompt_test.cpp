// labels: keychain
// The real keychain while the desktop keyring asks the user for its own password: a
// private gnome-keyring whose login collection is locked, and a prompt window of ours
// (tests/fixtures/prompter.hpp) that answers when the test says. A call waiting on such
// a prompt must outlive the keychain's short time limit.
#include "../fixtures/keyring.hpp"
#include "../fixtures/prompter.hpp"
#include "session_store/session_store.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

using namespace tarnowick;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using session_store::SessionStore;
using session_store::StoreHandle;
using Clock = std::chrono::steady_clock;
using test::FakePrompter;

namespace {

const std::string keyring_password = "test-keyring-pass";  // SecretServiceFixture's
constexpr auto answer_after = 6s;                           // past keychain_time_limit
// How long past its due time a call may take before the test calls it stuck: a guard
// against a hang, not a measure (on a loaded machine the call answered 6 s later took 12 s).
constexpr auto slack = 20s;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class KeychainPrompt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keyring = new test::SecretServiceFixture();
        start_error = keyring->start();
        prompter = new FakePrompter();
        if (start_error.empty()) start_error = prompter->start();
    }
    static void TearDownTestSuite() {
        delete prompter;
        prompter = nullptr;
        delete keyring;
        keyring = nullptr;
    }

    // Each test starts with no entry and a locked login collection.
    void SetUp() override {
        ASSERT_EQ(start_error, "");
        prompter->set_plan({FakePrompter::Reply::password, keyring_password, 0ms});
        session_store::keychain_delete({});
        ASSERT_TRUE(keyring->lock_login_collection());
        prompts_before = prompter->prompts();
        stops_before = prompter->stops();

        session_store::Seams seams;
        seams.keychain = session_store::secret_service_keychain_ops();
        store = std::make_shared<runtime::Locked<SessionStore>>(dir(), std::move(seams));
        auto set = test::run_on_pool(
            session_store::setup_master_password(store, crypto::SecretString("correct horse"), std::nullopt));
        ASSERT_TRUE(set.ok()) << set.error();
    }

    fs::path dir() const { return home.path() / ".tarnowick"; }
    bool auto_unlock_enabled() {
        return test::run_on_pool(session_store::get_auto_unlock_enabled_cmd(store), 10s).value();
    }
    int new_prompts() const { return prompter->prompts() - prompts_before; }

    // remember_password_cmd, with how long it took.
    std::pair<Result<void>, double> remember(Clock::duration within) {
        const auto started = Clock::now();
        auto pending = test::start_on_pool(session_store::remember_password_cmd(store));
        if (pending.wait_for(within) != std::future_status::ready) {
            ADD_FAILURE() << "remember_password_cmd still waiting after " << seconds(within) << " s";
            pending.wait();
        }
        return {pending.get(), seconds_since(started)};
    }

    static inline test::SecretServiceFixture* keyring = nullptr;
    static inline FakePrompter* prompter = nullptr;
    static inline std::string start_error;
    test::TempHome home;
    StoreHandle store;
    int prompts_before = 0;
    int stops_before = 0;
};

TEST_F(KeychainPrompt, RememberWaitsForTheUnlockPromptAndSucceeds) {
    prompter->set_plan({FakePrompter::Reply::password, keyring_password, answer_after});
    auto [result, took] = remember(answer_after + slack);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_GE(took, seconds(answer_after));
    EXPECT_EQ(new_prompts(), 1);
    EXPECT_EQ(read_text(dir() / "session.key"), R"({"backend":"keychain"})");
    EXPECT_TRUE(auto_unlock_enabled());
    auto entry = session_store::keychain_read();
    ASSERT_TRUE(entry.ok()) << entry.error();
    ASSERT_TRUE(entry.value().has_value());
    const auto held = crypto::base64_encode_secret((*store->try_lock())->encryption_key->bytes());
    EXPECT_TRUE(entry.value()->view() == held.view());
}

TEST_F(KeychainPrompt, DismissedPromptFailsWithItsText) {
    prompter->set_plan({FakePrompter::Reply::dismiss, "", answer_after});
    auto [result, took] = remember(answer_after + slack);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), session_store::keychain_prompt_dismissed_text);
    EXPECT_GE(took, seconds(answer_after));
    EXPECT_FALSE(fs::exists(dir() / "session.key"));
    EXPECT_FALSE(auto_unlock_enabled());
}

// Giving up leaves the dialog with the user (dismissing it over D-Bus would end
// gnome-keyring 42's daemon); answered later, it unlocks the keyring for the next call.
TEST_F(KeychainPrompt, UnansweredPromptEndsAtThePromptLimitAndStaysOpen) {
    const auto limit = 8s;
    (*store->try_lock())->keychain_prompt_limit = limit;
    prompter->set_plan({FakePrompter::Reply::never, "", 0ms});
    auto [result, took] = remember(limit + slack);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), session_store::keychain_prompt_timeout_text);
    EXPECT_GE(took, seconds(limit) - 0.5);
    EXPECT_FALSE(fs::exists(dir() / "session.key"));
    EXPECT_EQ(prompter->stops(), stops_before);

    prompter->answer_open_prompts({FakePrompter::Reply::password, keyring_password, 0ms});
    ASSERT_TRUE(prompter->wait_for_stops(stops_before + 1, 10s));
    auto [again, again_took] = remember(session_store::keychain_time_limit + slack);
    EXPECT_TRUE(again.ok()) << again.error();
    EXPECT_LT(again_took, seconds(session_store::keychain_time_limit));
    EXPECT_EQ(new_prompts(), 1);
}

TEST_F(KeychainPrompt, UnlockAttemptWaitsForThePromptAndOpensTheVault) {
    prompter->set_plan({FakePrompter::Reply::password, keyring_password, 0ms});
    ASSERT_TRUE(remember(20s).first.ok());
    ASSERT_TRUE(keyring->lock_login_collection());
    (*store->try_lock())->encryption_key.reset();

    prompter->set_plan({FakePrompter::Reply::password, keyring_password, answer_after});
    const auto started = Clock::now();
    auto opened = test::run_on_pool(session_store::try_auto_unlock(store), answer_after + slack);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_TRUE(opened.value());
    EXPECT_GE(seconds_since(started), seconds(answer_after));
    EXPECT_TRUE((*store->try_lock())->encryption_key.has_value());
    EXPECT_EQ(new_prompts(), 2);
}

}  // namespace
