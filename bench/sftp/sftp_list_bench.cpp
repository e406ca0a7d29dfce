// A listing of a 10,000-entry folder over SFTP: our sftp_list_dir (vault gate, session
// look-up, listing, sort and the reply's JSON) on an open session, against OpenSSH's
// `sftp` running `ls -1` on the same folder of the same sshd, in alternating rounds of one
// run. OpenSSH's time is its batch with the listing minus its batch with only `pwd`
// (process start, key exchange and authentication), so both sides time the listing alone.
// Prints medians and the ratio (above 1.0: ours is faster). Needs root (the sshd fixture).
//
// Usage: sftp_list_bench [entries] [rounds]
#include "crypto/crypto.hpp"
#include "session_store/session_store.hpp"
#include "sftp/sftp.hpp"
#include "ssh/ssh.hpp"

#include "bench_support.hpp"

#include "../../tests/fixtures/sshd.hpp"
#include "../../tests/fixtures/login.hpp"
#include "../../tests/fixtures/store_tasks.hpp"
#include "../../tests/fixtures/tab_connection.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarnowick;
namespace fs = std::filesystem;
using namespace tarnowick::bench;

namespace {

struct OurSide {
    session_store::StoreHandle store = std::make_shared<runtime::Locked<session_store::SessionStore>>();
    std::shared_ptr<ssh::SshManager> ssh = std::make_shared<ssh::SshManager>();
    sftp::ManagerHandle sftp = std::make_shared<sftp::SftpManager>();
    const std::string tab = "bench-tab";

    explicit OurSide(const test::Sshd& sshd) {
        run(test::unlock_store(store, 3));
        auto connected = run(test::password_login(sshd.port(), sshd.user(), sshd.password()));
        if (!connected.ok()) throw std::runtime_error(connected.error());
        run(test::register_tab(ssh, sftp, tab, connected.value()));
        auto token = run(sftp::sftp_open(store, ssh, sftp, tab));
        if (!token.ok()) throw std::runtime_error(token.error());
    }

    // The client's listing alone: OPENDIR, READDIRs, CLOSE.
    void list_raw(const std::string& path) {
        auto session = run(sftp::session_for(sftp->registry, tab));
        if (!session.ok()) throw std::runtime_error(session.error());
        auto listing = run(session.value()->list_dir(path, sftp::max_listing_entries));
        if (!listing.ok()) throw std::runtime_error(listing.error());
    }

    // One listing through the command; with_reply adds the JSON text the bridge makes of
    // it. Returns the entry count.
    std::size_t list(const std::string& path, bool with_reply) {
        auto listing = run(sftp::sftp_list_dir(store, sftp, tab, path));
        if (!listing.ok()) throw std::runtime_error(listing.error());
        if (with_reply) {
            auto reply = nlohmann::ordered_json(listing.value()).dump();
            if (reply.size() < listing.value().size()) throw std::runtime_error("short reply");
        }
        return listing.value().size();
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    test::Sshd sshd;

    char templ[] = "/tmp/tarnowick-sftp-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(templ);
    ::chmod(dir.c_str(), 0755);
    const fs::path folder = dir / "folder";
    fs::create_directories(folder);
    for (int i = 0; i < entries; ++i) std::ofstream(folder / ("entry-" + std::to_string(i) + ".txt")) << i;
    std::ofstream(dir / "list.batch") << "ls -1 " << folder.string() << "\n";
    std::ofstream(dir / "pwd.batch") << "pwd\n";

    OurSide ours(sshd);
    if (ours.list(folder.string(), true) != static_cast<std::size_t>(entries)) throw std::runtime_error("wrong count");
    openssh_batch(sshd, dir / "list.batch");  // warm-up of both sides

    std::vector<double> our_ms, reply_ms, raw_ms, their_ms, their_list_ms, their_base_ms;
    for (int r = 0; r < rounds; ++r) {
        auto started = Clock::now();
        ours.list(folder.string(), false);
        our_ms.push_back(1000 * seconds_since(started));
        started = Clock::now();
        ours.list(folder.string(), true);
        reply_ms.push_back(1000 * seconds_since(started));
        started = Clock::now();
        ours.list_raw(folder.string());
        raw_ms.push_back(1000 * seconds_since(started));
        double listing = 1000 * openssh_batch(sshd, dir / "list.batch");
        double base = 1000 * openssh_batch(sshd, dir / "pwd.batch");
        their_list_ms.push_back(listing);
        their_base_ms.push_back(base);
        their_ms.push_back(std::max(listing - base, 0.001));
    }
    std::error_code ec;
    fs::remove_all(dir, ec);

    const double o = median(our_ms), j = median(reply_ms), t = median(their_ms);
    std::printf("listing of %d entries, %d rounds (medians; shared machine, expect noise)\n", entries, rounds);
    std::printf("  ours  sftp_list_dir, sorted entries:        %8.1f ms\n", o);
    std::printf("  ours  the same and its JSON reply:          %8.1f ms\n", j);
    std::printf("  ours  the client's listing alone:           %8.1f ms\n", median(raw_ms));
    std::printf("  OpenSSH sftp ls -1, batch minus pwd batch:  %8.1f ms   (batch %.1f ms, pwd batch %.1f ms)\n", t,
                median(their_list_ms), median(their_base_ms));
    std::printf("  ratio OpenSSH / ours (entries):             %8.2f\n", t / o);
    std::printf("  ratio OpenSSH / ours (with the JSON reply): %8.2f\n", t / j);
    return 0;
}
