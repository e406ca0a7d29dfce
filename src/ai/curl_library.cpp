/*
 * Opens libcurl at run time, looks up the functions the client calls and hands out one shared
 * table of pointers. The accessor runs the loader on its first call and keeps the result. A table
 * is given out only when each lookup and the global initialisation succeeded, so callers test one
 * pointer instead of every slot.
 */
#include "ai/curl_library.hpp"

#include <dlfcn.h>

namespace tarnowick::ai::detail {

namespace {

template <typename F>
bool bind(void* handle, F& slot, const char* name) {
    // F is deduced from the slot, so the untyped address takes the signature libcurl's own header
    // declares.
    slot = reinterpret_cast<F>(::dlsym(handle, name));
    return slot != nullptr;
}

const CurlLibrary* load() {
    // Kept loaded for the life of the process once bound, as a linked library would be.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    static CurlLibrary lib;
    decltype(&::curl_global_init) global_init = nullptr;
    bool bound = bind(handle, global_init, "curl_global_init") && bind(handle, lib.easy_init, "curl_easy_init") &&
                 bind(handle, lib.easy_setopt, "curl_easy_setopt") &&
                 bind(handle, lib.easy_getinfo, "curl_easy_getinfo") &&
                 bind(handle, lib.easy_cleanup, "curl_easy_cleanup") &&
                 bind(handle, lib.multi_init, "curl_multi_init") &&
                 bind(handle, lib.multi_add_handle, "curl_multi_add_handle") &&
                 bind(handle, lib.multi_remove_handle, "curl_multi_remove_handle") &&
                 bind(handle, lib.multi_perform, "curl_multi_perform") &&
                 bind(handle, lib.multi_poll, "curl_multi_poll") &&
                 bind(handle, lib.multi_info_read, "curl_multi_info_read") &&
                 bind(handle, lib.multi_wakeup, "curl_multi_wakeup") &&
                 bind(handle, lib.multi_cleanup, "curl_multi_cleanup") &&
                 bind(handle, lib.slist_append, "curl_slist_append") &&
                 bind(handle, lib.slist_free_all, "curl_slist_free_all") && bind(handle, lib.url, "curl_url") &&
                 bind(handle, lib.url_set, "curl_url_set") && bind(handle, lib.url_get, "curl_url_get") &&
                 bind(handle, lib.url_cleanup, "curl_url_cleanup") && bind(handle, lib.free, "curl_free");
    // The chain above stops at the first missing symbol, and global_init is called only when all
    // were found.
    if (!bound || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        ::dlclose(handle);
        return nullptr;
    }
    return &lib;
}

}  // namespace

const CurlLibrary* curl_library() {
    // A failed load is remembered too, so nullptr stays the answer until the process restarts.
    // Initialisation of a local static is thread-safe, so concurrent first callers load once.
    static const CurlLibrary* const loaded = load();
    return loaded;
}

}  // namespace tarnowick::ai::detail
