#include "shell/shell.hpp"

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace tarnowick::shell {

namespace {

std::string json_string(const std::string& text) {
    // Error texts are ours or a library's; invalid UTF-8 must not stop the answer.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The body of an async function: its call completes when a promise the page's handlers
// returned has settled. The batch is its argument, as JSON text: the body stays the same
// for every call, and the page parses the batch as data instead of compiling about 1 MiB
// of script each time.
constexpr std::string_view deliver_body =
    "return window.__TARNOWICK__&&window.__TARNOWICK__.deliver(batch);";

// The batch text as a GVariant string without copying it. Items are JSON text, so there is
// no NUL inside; a GVariant string must be UTF-8, and a payload that slipped through
// unchecked would make WebKit pass an empty string, so a bad one is mended, never dropped.
GVariant* batch_argument(std::string text) {
    if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
        gchar* mended = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        text = mended;
        g_free(mended);
    }
    text.push_back('\0');
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
    g_bytes_unref(bytes);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "batch", value);
    return g_variant_builder_end(&args);
}

}  // namespace

std::shared_ptr<Delivery> create_delivery() { return std::make_shared<Delivery>(); }

void Delivery::deliver(std::string event, std::string payload_json) {
    // [1, name, payload]: a name that passed the event-name rule needs no escaping; the
    // payload is JSON text.
    Item item;
    item.head.reserve(event.size() + 6);
    item.head += "[1,";
    if (bridge::is_valid_event_name(event)) {
        item.head += '"';
        item.head += event;
        item.head += '"';
    } else {
        item.head += json_string(event);
    }
    item.head += ',';
    item.body = payload_json.empty() ? std::string("null") : std::move(payload_json);
    push(std::move(item));
}

void Delivery::reply(std::uint64_t id, const bridge::Outcome& outcome) {
    // [0, id, 1, value] or [0, id, 0, "error text"]
    Item item;
    item.is_reply = true;
    item.head = fmt::format("[0,{},", id);
    if (outcome.ok) {
        item.head += "1,";
        item.body = outcome.body.empty() ? std::string("null") : outcome.body;
    } else {
        item.head += "0,";
        item.body = json_string(outcome.body);
    }
    push(std::move(item));
}

void Delivery::push(Item item) {
    in_flight_.add(item.size());
    std::lock_guard lock(mutex_);
    queued_bytes_ += item.size();
    if (item.is_reply) ++replies_queued_;
    queue_.push_back(std::move(item));
    schedule_locked();
}

void Delivery::schedule_locked() {
    if (scheduled_ || !view_ || queue_.empty()) return;
    if (batches_at_page_ >= max_batches_at_page && replies_queued_ == 0 && queued_bytes_ < max_batch_bytes) return;
    scheduled_ = true;
    // An idle source of default priority: everything queued until the main loop gets to
    // it goes out in one call.
    g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&Delivery::flush_source), this, nullptr);
}

int Delivery::flush_source(void* self) {
    static_cast<Delivery*>(self)->flush();
    return G_SOURCE_REMOVE;
}

void Delivery::attach(void* web_view) {
    std::lock_guard lock(mutex_);
    view_ = web_view;
    schedule_locked();
}

std::size_t Delivery::bytes_in_flight() const { return in_flight_.bytes(); }

struct BatchDone {
    Delivery* delivery;
    std::size_t bytes;
};

void Delivery::flush() {
    std::string batch;
    std::size_t bytes = 0;
    WebKitWebView* view = nullptr;
    {
        std::lock_guard lock(mutex_);
        scheduled_ = false;
        view = static_cast<WebKitWebView*>(view_);
        if (queue_.empty() || !view) return;
        batch.reserve(std::min(in_flight_.bytes(), max_batch_bytes) + 16);
        batch += '[';
        bool first = true;
        while (!queue_.empty()) {
            Item& item = queue_.front();
            if (!first && bytes + item.size() > max_batch_bytes) break;
            if (!first) batch += ',';
            batch += item.head;
            batch += item.body;
            batch += ']';
            bytes += item.size();
            queued_bytes_ -= item.size();
            if (item.is_reply) --replies_queued_;
            first = false;
            queue_.pop_front();
        }
        batch += ']';
        ++batches_at_page_;
        // What is left goes in the next turn.
        schedule_locked();
    }
    auto* done = new BatchDone{this, bytes};
    // WebKit 2.50 reads the arguments without sinking their floating reference, which
    // leaked every batch; ours is sunk here and dropped once the call has taken what it needs.
    GVariant* arguments = g_variant_ref_sink(batch_argument(std::move(batch)));
    webkit_web_view_call_async_javascript_function(
        view, deliver_body.data(), static_cast<gssize>(deliver_body.size()), arguments,
        nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<BatchDone> batch(static_cast<BatchDone*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            // A failed batch still leaves the flight; so does one whose page was replaced
            // while its promise was pending (WebKit then fails the call).
            if (error) g_error_free(error);
            batch->delivery->completed(batch->bytes);
        },
        done);
    g_variant_unref(arguments);
}

void Delivery::completed(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        --batches_at_page_;
        schedule_locked();
    }
    in_flight_.remove(bytes);
}

runtime::Task<void> Delivery::wait_for_capacity() { return in_flight_.wait_for_room(); }

}  // namespace tarnowick::shell
