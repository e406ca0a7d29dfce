#pragma once
// The four foreign-format readers. Each takes the whole file, checked by
// read_import_file, and never fails: what it cannot use becomes a skipped line or a
// warning, and the candidates found so far are kept. Pure: no asio.

#include "import/candidate.hpp"
#include "import/xml_tokenizer.hpp"

#include <string_view>

namespace tarnowick::import {

// MobaXterm's INI-style session export, as raw bytes (decoded with decode_mobaxterm).
ReaderResult parse_mobaxterm(std::string_view bytes);

// SecureCRT's XML settings export, as UTF-8 text.
ReaderResult parse_securecrt(std::string_view text);

// The raw value of the first well-formed attribute called "name"; empty when none.
std::string_view attr_name(const xml::Event& start);

// An OpenSSH client configuration as UTF-8 text; never any warning.
ReaderResult parse_ssh_config(std::string_view text);

// The CSV layout with its header row (name,host,port,username,auth_type,key_path), as
// UTF-8 text.
ReaderResult parse_csv(std::string_view text);

// Limits of the SecureCRT reader: past either it stops with the "possible XML bomb"
// warning. A real export nests a handful of keys; the count bounds the work a hostile
// file can ask for beyond the 50 MiB file cap.
inline constexpr std::size_t securecrt_max_depth = 50;
inline constexpr std::size_t securecrt_max_elements = 100'000;

}  // namespace tarnowick::import
