#include "ssh/connection.hpp"
#include "ssh/libssh_util.hpp"

#include <libssh/libssh.h>

namespace tarnowick::ssh {

AlgorithmLists preferred_algorithms() {
    return AlgorithmLists{
        .kex = {"mlkem768x25519-sha256", "curve25519-sha256", "curve25519-sha256@libssh.org",
                "diffie-hellman-group-exchange-sha256", "diffie-hellman-group18-sha512",
                "diffie-hellman-group17-sha512", "diffie-hellman-group16-sha512",
                "diffie-hellman-group15-sha512", "diffie-hellman-group14-sha256", "ext-info-c",
                "ext-info-s", "kex-strict-c-v00@openssh.com", "kex-strict-s-v00@openssh.com",
                "diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1"},
        .host_keys = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                      "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"},
        .ciphers = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes256-ctr", "aes192-ctr",
                    "aes128-ctr"},
        .macs = {"hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512",
                 "hmac-sha2-256", "hmac-sha1-etm@openssh.com", "hmac-sha1"},
        .compression = {"none", "zlib", "zlib@openssh.com"},
    };
}

namespace {

// libssh has no public list of what it implements, so each name is offered alone to a
// scratch session: the option is refused when libssh knows none of the names given.
// ext-info-c and kex-strict-c-v00 are not accepted in a list: libssh appends both to every
// client key exchange by itself. The -s names are server markers.
void split(ssh_session scratch, ssh_options_e option, const std::vector<std::string>& names,
           std::vector<std::string>& kept, std::vector<std::string>& dropped) {
    for (const auto& name : names) {
        if (ssh_options_set(scratch, option, name.c_str()) == SSH_OK) {
            kept.push_back(name);
        } else {
            dropped.push_back(name);
        }
    }
}

}  // namespace

const LibsshAlgorithms& libssh_algorithms() {
    static const LibsshAlgorithms lists = [] {
        detail::init_libssh();
        LibsshAlgorithms out;
        auto wanted = preferred_algorithms();
        ssh_session scratch = ssh_new();
        if (scratch == nullptr) std::abort();  // out of memory at start-up
        split(scratch, SSH_OPTIONS_KEY_EXCHANGE, wanted.kex, out.kept.kex, out.dropped.kex);
        split(scratch, SSH_OPTIONS_HOSTKEYS, wanted.host_keys, out.kept.host_keys, out.dropped.host_keys);
        split(scratch, SSH_OPTIONS_CIPHERS_C_S, wanted.ciphers, out.kept.ciphers, out.dropped.ciphers);
        split(scratch, SSH_OPTIONS_HMAC_C_S, wanted.macs, out.kept.macs, out.dropped.macs);
        split(scratch, SSH_OPTIONS_COMPRESSION_C_S, wanted.compression, out.kept.compression,
              out.dropped.compression);
        ssh_free(scratch);
        return out;
    }();
    return lists;
}

}  // namespace tarnowick::ssh
