// Tokens per second of our cl100k_base counter against the npm package `tiktoken` on the same
// corpus, in one run: ours first, then node on bench/tokenizer_bench.mjs.
//
// usage: tokenizer_bench [min milliseconds per text, default 500]
#include "ai/tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Text {
    std::string name;
    std::string body;
};

std::string fill_to(const std::vector<std::string>& parts, std::size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < bytes) out += parts[rng() % parts.size()];
    return out;
}

std::vector<Text> corpus() {
    const std::vector<std::string> english = {
        "The quick brown fox jumps over the lazy dog. ",
        "It's not what you think, and they'll tell you so. ",
        "Network configuration failed after the update; restart the service and check the logs.\n",
        "Please explain why the command returned a non-zero exit status. ",
        "In 2023, about 1,250,000 requests were served each day.\n",
    };
    const std::vector<std::string> code = {
        "for (std::size_t i = 0; i < n; ++i) {\n    total += values[i] * 2;\n}\n",
        "def parse(line):\n    key, _, value = line.partition('=')\n    return key.strip(), value.strip()\n",
        "$ sudo systemctl restart nginx && journalctl -u nginx --since '5 min ago' | tail -n 50\n",
        "{\"id\": 42, \"tags\": [\"a\", \"b\"], \"ok\": true, \"ratio\": 0.75}\n",
        "    if err != nil {\n\t\treturn fmt.Errorf(\"open %s: %w\", path, err)\n\t}\n",
    };
    const std::vector<std::string> cjk = {
        "我们今天去公园散步，天气非常好。", "東京は日本の首都です。", "안녕하세요, 만나서 반갑습니다. ",
        "数据库连接失败，请检查配置文件。\n",
    };
    std::vector<std::string> mixed = english;
    mixed.insert(mixed.end(), code.begin(), code.end());
    mixed.insert(mixed.end(), cjk.begin(), cjk.end());
    mixed.push_back("👍🏽 done 😀 ✅\n");
    mixed.push_back("  \t  indented   \r\n\r\n");
    mixed.push_back("=====================================\n");

    return {
        {"mixed text, 1 MB", fill_to(mixed, 1 << 20, 1)},
        {"english, 1 MB", fill_to(english, 1 << 20, 2)},
        {"code, 1 MB", fill_to(code, 1 << 20, 3)},
        {"cjk, 300 KB", fill_to(cjk, 300 * 1024, 4)},
        {"one run of '#', 100 KB", std::string(100 * 1024, '#')},
        {"one run of '=', 20,000", std::string(20000, '=')},
    };
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const double min_ms = argc > 1 ? std::atof(argv[1]) : 500.0;
    const auto texts = corpus();

    const auto build_start = Clock::now();
    const auto& tok = tarnowick::ai::get_tokenizer();
    const double build_ms = ms_since(build_start);
    (void)tok.count("warm up");

    struct Run {
        std::size_t tokens;
        double ms;
        int rounds;
    };
    std::vector<Run> ours;
    for (const auto& t : texts) {
        Run r{0, 0, 0};
        const auto start = Clock::now();
        do {
            r.tokens = tok.count(t.body);
            ++r.rounds;
            r.ms = ms_since(start);
        } while (r.ms < min_ms);
        ours.push_back(r);
    }

    const std::filesystem::path input =
        std::filesystem::temp_directory_path() / ("tokenizer_bench_" + std::to_string(::getpid()) + ".json");
    {
        nlohmann::json bodies = nlohmann::json::array();
        for (const auto& t : texts) bodies.push_back(t.body);
        std::ofstream(input) << bodies.dump();
    }
    const std::string cmd = std::string("node '") + TARNOWICK_SOURCE_DIR + "/bench/tokenizer_bench.mjs' '" +
                            input.string() + "' " + std::to_string(min_ms);
    std::string out;
    if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
        ::pclose(pipe);
    }
    std::error_code ec;
    std::filesystem::remove(input, ec);
    const auto theirs = nlohmann::json::parse(out, nullptr, false);
    if (theirs.is_discarded() || !theirs.contains("runs") || theirs["runs"].size() != texts.size()) {
        std::fprintf(stderr, "no usable answer from node (is node_modules/tiktoken installed?)\n");
        return 1;
    }

    std::printf("vocabulary build: ours %.1f ms, tiktoken %.1f ms\n\n", build_ms, theirs["load_ms"].get<double>());
    std::printf("%-26s %10s %14s %14s %8s\n", "text", "tokens", "ours tok/s", "tiktoken tok/s", "ratio");
    double our_tokens = 0, our_ms = 0, their_tokens = 0, their_ms = 0;
    bool same = true;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& r = theirs["runs"][i];
        const double t_ms = r["ms"].get<double>() / r["rounds"].get<int>();
        const double o_ms = ours[i].ms / ours[i].rounds;
        const std::size_t t_tokens = r["tokens"].get<std::size_t>();
        const double o_rate = ours[i].tokens / (o_ms / 1000.0);
        const double t_rate = t_tokens / (t_ms / 1000.0);
        std::printf("%-26s %10zu %14.0f %14.0f %7.1fx%s\n", texts[i].name.c_str(), ours[i].tokens, o_rate, t_rate,
                    o_rate / t_rate, ours[i].tokens == t_tokens ? "" : "  COUNTS DIFFER");
        same = same && ours[i].tokens == t_tokens;
        our_tokens += ours[i].tokens;
        our_ms += o_ms;
        their_tokens += t_tokens;
        their_ms += t_ms;
    }
    const double o_all = our_tokens / (our_ms / 1000.0), t_all = their_tokens / (their_ms / 1000.0);
    std::printf("%-26s %10.0f %14.0f %14.0f %7.1fx\n", "all texts", our_tokens, o_all, t_all, o_all / t_all);
    return same ? 0 : 2;
}
