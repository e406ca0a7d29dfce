/*
 * Turns a plain string into a SecretString, wiping the source before returning.
 */
#include "bridge/entry.hpp"

namespace tarnowick::bridge::detail {

crypto::SecretString take_secret(std::string& text) {
    crypto::SecretString secret(text);
    crypto::wipe(text);
    return secret;
}

}  // namespace tarnowick::bridge::detail
