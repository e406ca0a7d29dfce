#pragma once
// The application's fixed configuration: identity, the one window and the page policy.

#include <string_view>

namespace tarnowick::shell {

inline constexpr std::string_view product_name = "Tarnowick";
inline constexpr std::string_view identifier = "com.tarnowick.app";
inline constexpr std::string_view window_label = "main";
inline constexpr int window_width = 1200;
inline constexpr int window_height = 800;
inline constexpr int window_min_width = 900;
inline constexpr int window_min_height = 600;

inline constexpr std::string_view app_scheme = "tarnowick";
inline constexpr std::string_view app_origin = "tarnowick://localhost";
inline constexpr std::string_view start_page = "tarnowick://localhost/index.html";
inline constexpr std::string_view dev_origin = "http://localhost:1420";

// The asset and IPC origins the policy names are never served: IPC goes through a script
// message handler, which the policy does not govern, and .invalid never resolves.
inline constexpr std::string_view content_security_policy =
    "default-src 'self' asset: https://asset.tarnowick.invalid; "
    "script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data: asset: https://asset.tarnowick.invalid; "
    "connect-src ipc: http://ipc.tarnowick.invalid; "
    "img-src 'self' asset: https://asset.tarnowick.invalid data:";

}  // namespace tarnowick::shell
