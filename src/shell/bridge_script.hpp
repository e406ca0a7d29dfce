#pragma once
// The page side of the bridge, injected into the top frame of app pages before any page
// script runs. invoke() posts "id\nname\ntab\nargs" (name and args as JSON; tab is the
// arguments' tabId as JSON when it is a string, else empty) so that the main thread can
// route a call, and choose the lane of a tab's input, without parsing its arguments;
// answers and events come back in order through deliver(), each batch item being
// [0, id, ok, value] or [1, name, payload]; a batch comes as the JSON text of that array.
// Listeners live here, so a subscription works from the moment listen() is called.

#include <string_view>

namespace tarnowick::shell::detail {

inline constexpr std::string_view bridge_script = R"JS((function () {
  'use strict';
  if (window.__TARNOWICK__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tarnowick;
  var pending = new Map();
  var listeners = new Map();
  var nextCall = 1;

  function text(error) {
    if (typeof error === 'string') return error;
    return String(error && error.message !== undefined ? error.message : error);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!channel) {
        reject('the native bridge is not available');
        return;
      }
      var message;
      try {
        var tab = args !== null && typeof args === 'object' && typeof args.tabId === 'string' ? args.tabId : null;
        message = JSON.stringify(String(cmd)) + '\n' + (tab === null ? '' : JSON.stringify(tab)) + '\n' +
          JSON.stringify(args === undefined ? {} : args);
      } catch (error) {
        reject(text(error));
        return;
      }
      var id = nextCall++;
      pending.set(id, [resolve, reject]);
      try {
        channel.postMessage(id + '\n' + message);
      } catch (error) {
        pending.delete(id);
        reject(text(error));
      }
    });
  }

  // Each name's listeners are an array that is replaced, never changed in place, so a batch
  // walks a snapshot without copying it per event; a removed entry is skipped by its flag.
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    var name = String(event);
    var entry = { handler: handler, active: true };
    listeners.set(name, (listeners.get(name) || []).concat([entry]));
    return Promise.resolve(function unlisten() {
      if (!entry.active) return;
      entry.active = false;
      var rest = (listeners.get(name) || []).filter(function (other) { return other !== entry; });
      if (rest.length === 0) listeners.delete(name);
      else listeners.set(name, rest);
    });
  }

  // A handler that returns a promise holds the batch's completion until it settles: the
  // back end counts the batch as in flight until then, so a page that falls behind holds
  // the producers of output back.
  function deliver(text) {
    var batch = JSON.parse(text);
    var waits = [];
    for (var i = 0; i < batch.length; i++) {
      var item = batch[i];
      if (item[0] === 0) {
        var call = pending.get(item[1]);
        if (!call) continue;
        pending.delete(item[1]);
        if (item[2] === 1) call[0](item[3]);
        else call[1](item[3]);
        continue;
      }
      var entries = listeners.get(item[1]);
      if (!entries) continue;
      for (var k = 0; k < entries.length; k++) {
        if (!entries[k].active) continue;
        try {
          var held = entries[k].handler({ event: item[1], payload: item[2] });
          // A terminal's events of one batch all hand back the same promise: waited for once.
          if (held && typeof held.then === 'function' && held !== waits[waits.length - 1]) waits.push(held);
        } catch (error) {
          // One failing handler must not cost the others their events: report it apart.
          setTimeout(function () { throw error; });
        }
      }
    }
    if (waits.length > 0) return Promise.allSettled(waits).then(function () {});
  }

  Object.defineProperty(window, '__TARNOWICK__', {
    value: Object.freeze({ invoke: invoke, listen: listen, deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

// The automation build only: the same functions for black-box tests.
inline constexpr std::string_view automation_script = R"JS((function () {
  'use strict';
  var bridge = window.__TARNOWICK__;
  if (!bridge) return;
  window.__tarnowickInvoke = function (cmd, args) { return bridge.invoke(cmd, args); };
  window.__tarnowickListen = function (event, handler) { return bridge.listen(event, handler); };
})();
)JS";

}  // namespace tarnowick::shell::detail
