#pragma once
// Independent readers of the ZIP archives we write (python3's zipfile, unzip -t and
// bsdtar -t, run as child processes on a file the test made) and SHA-256 of contents.

#include <openssl/evp.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tarnowick::test {

inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The command's exit status and what it printed on stdout and stderr. The command line is
// the test's own text (fixed tools, paths it made).
inline std::pair<int, std::string> run_tool(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, "popen failed"};
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// python3's zipfile on the archive: "testzip None" when every CRC checks, then one line
// per record in central-directory order:
//   name|method|made-by system|made-by version|needed version|flags|date time|mode|dos attr|sha256
// and a last line with the record count.
inline std::pair<int, std::string> python_zip_listing(const std::filesystem::path& zip, bool with_records = true) {
    static const char* script = R"PY(
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print("testzip", z.testzip())
    infos = z.infolist()
    if sys.argv[2] == "1":
        for i in infos:
            digest = hashlib.sha256(z.read(i)).hexdigest() if not i.is_dir() else "-"
            print("|".join([i.filename, str(i.compress_type), str(i.create_system), str(i.create_version),
                            str(i.extract_version), hex(i.flag_bits), "%04d-%02d-%02d %02d:%02d:%02d" % i.date_time,
                            oct(i.external_attr >> 16), hex(i.external_attr & 0xFFFF), digest]))
    print("records", len(infos))
)PY";
    auto script_path = zip.string() + ".check.py";
    if (FILE* f = std::fopen(script_path.c_str(), "w")) {
        std::fputs(script, f);
        std::fclose(f);
    }
    auto result = run_tool("python3 '" + script_path + "' '" + zip.string() + "' " + (with_records ? "1" : "0"));
    std::filesystem::remove(script_path);
    return result;
}

}  // namespace tarnowick::test
