#pragma once
// Helpers shared by the back-end tests.

#include "runtime/runtime.hpp"
#include "../fixtures/pool_task.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tarnowick::test {

// Runs one coroutine to completion on a private io_context and returns its value.
template <typename T>
T run_on_io(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(value));
    });
    io.run();
    return std::move(*out);
}

// Runs a task on the command pool and waits for it, with a limit so that a hang fails
// the test instead of stalling the suite.
template <typename T>
T run_on_pool(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = start_on_pool(std::move(task));
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "task did not finish in time";
        std::abort();
    }
    return future.get();
}

inline void run_on_pool(asio::awaitable<void> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    run_on_pool(
        [](asio::awaitable<void> t) -> asio::awaitable<int> {
            co_await std::move(t);
            co_return 0;
        }(std::move(task)),
        limit);
}

// A fresh HOME for one test, removed afterwards; the previous HOME comes back.
class TempHome {
public:
    TempHome() {
        if (const char* old = std::getenv("HOME")) previous_ = old;
        std::string templ = (std::filesystem::temp_directory_path() / "tarnowick-home-XXXXXX").string();
        path_ = mkdtemp(templ.data());
        setenv("HOME", path_.c_str(), 1);
    }
    ~TempHome() {
        if (previous_) setenv("HOME", previous_->c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

}  // namespace tarnowick::test
