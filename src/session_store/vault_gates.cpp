// Lock state of the vault: the held key, the activity clock and the gates.
#include "session_store/session_store.hpp"

#include <fmt/core.h>

#include <cstdio>

namespace tarnowick::session_store {

// Acts only when both a key and a last activity are recorded, so a key set without a touch is not
// timed out. Idle time exactly equal to idle_limit still counts as active.
void SessionStore::check_auto_lock() {
    if (!encryption_key || !last_activity) return;
    if (clock->now() - *last_activity <= idle_limit) return;
    // VaultKey zeroes its bytes when destroyed.
    encryption_key.reset();
    last_activity.reset();
    std::fputs("Auto-locked after inactivity timeout\n", stderr);
}

Result<void> SessionStore::require_unlocked() {
    check_auto_lock();
    if (!encryption_key) return err("vault is locked");
    return {};
}

// Hands out a clone, so the store keeps its own key. The idle time is not checked here; the gates
// do that through check_auto_lock.
Result<crypto::VaultKey> SessionStore::get_key() const {
    if (!encryption_key) return err("Store is locked. Enter master password first.");
    return encryption_key->clone();
}

// Leaves last_activity alone: after an auto-lock the idle count starts again only with
// touch_activity.
void SessionStore::set_encryption_key(crypto::VaultKey key) {
    encryption_key.reset();
    encryption_key.emplace(std::move(key));
}

void SessionStore::touch_activity() { last_activity = clock->now(); }

runtime::Task<Result<void>> SessionStore::ensure_unlocked_with_auto() {
    check_auto_lock();
    if (encryption_key) co_return Result<void>{};
    auto opened = co_await try_auto_unlock();
    if (!opened.ok()) co_return Result<void>(opened.error_value());
    // Success of the attempt alone is not taken as unlocked; the key itself decides.
    if (encryption_key) co_return Result<void>{};
    co_return err("vault is locked");
}

// The guard is held from the idle check to the touch, so both act on the same state. With touch
// false the idle count runs on, so polling does not keep the vault open.
runtime::Task<Result<void>> gate_unlocked(StoreHandle store, bool touch) {
    auto guard = co_await store->lock();
    guard->check_auto_lock();
    if (!guard->encryption_key) co_return err("vault is locked");
    if (touch) guard->touch_activity();
    co_return Result<void>{};
}

runtime::Task<Result<void>> ensure_unlocked(StoreHandle store) { return gate_unlocked(std::move(store), true); }

runtime::Task<Result<void>> ensure_unlocked_passive(StoreHandle store) {
    return gate_unlocked(std::move(store), false);
}

runtime::Task<Result<bool>> is_store_unlocked(StoreHandle store) {
    auto guard = co_await store->lock();
    guard->check_auto_lock();
    co_return guard->encryption_key.has_value();
}

}  // namespace tarnowick::session_store
