// Names a server lists, made into archive names and packed: safe_component, unique_name
// and the ZIP writer on hostile bytes. A safe name is well-formed UTF-8 without "/", ":",
// "\" or control characters; a refusal quotes the name with every control character
// escaped; the names of one folder stay distinct; the archive is finished with its end
// record in place.
//
// Input: names separated by "/" (a "/" inside a name is refused anyway); the whole input
// is also tried as one name.

#include "sftp_download/download.hpp"
#include "sftp_download/zip_writer.hpp"
#include "fuzz_support.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace dl = tarnowick::sftp_download;

constexpr const char* target = "archive_names";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

bool has_raw_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(s[i + 1]) >= 0x80)
            return true;
    }
    return false;
}

void check_name(const std::string& name) {
    auto safe = dl::safe_component(name);
    if (safe.ok()) {
        const auto& s = safe.value();
        CHECK(!s.empty() && s != "." && s != "..", "a safe name is a real name");
        CHECK(tarnowick::fuzz::is_utf8(s), "a safe name is UTF-8");
        CHECK(s.find_first_of("/:\\") == std::string::npos, "no separator in a safe name");
        CHECK(!has_raw_control(s), "no control character in a safe name");
        CHECK(name.size() <= 255, "a long name is refused");
    } else {
        const std::string prefix = "Unsafe archive entry name: \"";
        const auto& e = safe.error();
        CHECK(e.starts_with(prefix) && e.size() > prefix.size() && e.back() == '"', "the refusal quotes the name");
        CHECK(tarnowick::fuzz::is_utf8(e), "the refusal is UTF-8");
        CHECK(!has_raw_control(e), "the refusal escapes control characters");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    check_name(input);

    std::vector<std::string> names;
    std::set<std::string> used;
    std::size_t start = 0;
    for (;;) {
        auto slash = input.find('/', start);
        auto part = input.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        check_name(part);
        if (auto safe = dl::safe_component(part); safe.ok()) {
            auto before = used.size();
            names.push_back(dl::unique_name(safe.value(), used));
            CHECK(used.size() == before + 1, "each unique name is new");
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }

    int fd = ::memfd_create("archive", MFD_CLOEXEC);
    if (fd < 0) return 0;
    {
        dl::ZipWriter zip(fd);
        CHECK(zip.add_directory("root").ok(), "a folder record");
        for (const auto& name : names) {
            CHECK(zip.start_file("root/" + name).ok(), "a file record");
            CHECK(zip.write(name).ok(), "file bytes");
        }
        CHECK(zip.finish().ok(), "the archive finishes");
        const auto end = zip.size();
        char tail[4];
        CHECK(end >= 22 && ::pread(fd, tail, 4, static_cast<off_t>(end - 22)) == 4 &&
                  std::string_view(tail, 4) == std::string_view("PK\x05\x06", 4),
              "the end record closes the archive");
    }
    ::close(fd);
    return 0;
}
